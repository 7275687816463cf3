/*
 * Turns the argument list into an Invocation, or into an error message for the user.
 * parse_command_line() picks the command and hands the remaining words to a parser for it, which
 * pulls them one by one from an ArgReader. Options are gathered first and checked against each
 * other only after the loop, so their order on the command line doesn't matter. The output path is
 * resolved at that point too, because its suffix, --format and --y4m together decide kind and
 * layout. A parser that returns false has set the error, and its result may be partly filled. The
 * help texts stand at the end.
 */
#include "tools/kestrix/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kestrix_cli {
namespace {

// Compares from the end of text. Only text is lowered, so suffix must be given in lower case:
// "CLIP.Y4M" matches ".y4m", but nothing would match ".Y4M".
bool ends_with_ignoring_case(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    const unsigned char a = static_cast<unsigned char>(text[text.size() - suffix.size() + i]);
    if (std::tolower(a) != static_cast<unsigned char>(suffix[i])) return false;
  }
  return true;
}

// Digits only: no sign, no spaces, no trailing text.
bool parse_count(const std::string& text, long long max, long long& out) {
  // Eighteen digits are at most 999,999,999,999,999,999, which fits in a long long, so the sum
  // below can't overflow. Leading zeros count towards the limit.
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // out is written only after every check, so a refused text leaves the caller's value alone.
  if (value > max) return false;
  out = value;
  return true;
}

// Options that take a value accept "--name VALUE" and "--name=VALUE".
class ArgReader {
 public:
  // Holds a reference to the list, which must outlive the reader.
  ArgReader(const std::vector<std::string>& args, std::size_t first) : args_(args), next_(first) {}

  bool done() const { return next_ >= args_.size(); }
  // Has no bounds check: call it only while done() is false. The reference points into the
  // caller's list and stays valid as the reader moves on.
  const std::string& take() { return args_[next_++]; }

  // Takes the inline value if there is one, otherwise the next word. That word is used as it
  // stands, even if it looks like an option: "--overlay --quiet" names a file "--quiet".
  bool value_for(const std::string& name, std::optional<std::string>& inline_value, std::string& value,
                 std::string& error) {
    if (inline_value) {
      value = *inline_value;
      // Emptying it marks the value as used. The parsers treat an inline value still present after
      // an option was handled as an error.
      inline_value.reset();
      return true;
    }
    if (done()) {
      error = "option " + name + " needs a value";
      return false;
    }
    value = take();
    return true;
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_;
};

// Collects what the options asked for before the path is known. format_given separates an explicit
// --format i420 from the default, which a .nv12 path may override.
struct OutputRequest {
  bool format_given = false;
  OutputFormat format = OutputFormat::kI420;
  bool y4m = false;
  FrameRate rate;
};

// Settles kind and layout from the path first and tests the combination afterwards. On failure out
// is already partly written.
bool resolve_output(const std::string& path, const OutputRequest& request, OutputTarget& out, std::string& error) {
  out.path = path;
  out.rate = request.rate;
  out.format = request.format;
  // Standard output has no suffix to go by, so --y4m alone decides between Y4M and raw frames.
  if (path == "-") {
    out.kind = request.y4m ? OutputKind::kY4m : OutputKind::kRaw;
  } else if (ends_with_ignoring_case(path, ".y4m")) {
    out.kind = OutputKind::kY4m;
  } else if (ends_with_ignoring_case(path, ".nv12")) {
    // The suffix sets the layout unless an explicit --format contradicts it: "out.nv12" alone
    // gives NV12, while "out.nv12" with --format i420 is refused.
    if (request.format_given && request.format != OutputFormat::kNv12) {
      error = "output " + path + " is an .nv12 file, but --format i420 was asked for";
      return false;
    }
    out.kind = OutputKind::kRaw;
    out.format = OutputFormat::kNv12;
  } else if (ends_with_ignoring_case(path, ".i420")) {
    if (request.format_given && request.format != OutputFormat::kI420) {
      error = "output " + path + " is an .i420 file, but --format nv12 was asked for";
      return false;
    }
    // The format needs no assignment here, since past the check above it is I420, by default or by
    // request.
    out.kind = OutputKind::kRaw;
  } else if (ends_with_ignoring_case(path, ".yuv")) {
    // A .yuv name says nothing about the layout, so --format or its default stands.
    out.kind = OutputKind::kRaw;
  } else {
    error = "can't tell the output kind of '" + path +
            "': name it .y4m, .yuv, .i420 or .nv12, or use - for standard output";
    return false;
  }
  // Paths "-" and .y4m have become kY4m by now and pass; --y4m with "out.yuv" stops here.
  if (request.y4m && out.kind != OutputKind::kY4m) {
    error = "--y4m applies to standard output (-) or a .y4m file, not to '" + path + "'";
    return false;
  }
  // Has to come after the branches, when both kind and format are final. It catches --format nv12
  // with a .y4m file as well as with "-" and --y4m.
  if (out.kind == OutputKind::kY4m && out.format == OutputFormat::kNv12) {
    error = "Y4M holds planar I420 only: write NV12 to a .nv12, .yuv or raw standard output instead";
    return false;
  }
  return true;
}

// Looks the name up in the catalogue, so a new row there is accepted without a change here. out
// keeps its value when the name is unknown.
bool parse_scaler(const std::string& text, kestrix::Scaler& out) {
  const kestrix::ScalerInfo* row = kestrix::find_scaler_info(std::string_view(text));
  if (row == nullptr) return false;
  out = row->id;
  return true;
}

// "a, b or c" from the catalogue.
std::string scaler_names() {
  std::string names;
  for (std::size_t i = 0; i < kestrix::kScalerCount; ++i) {
    // With three names, i = 1 gives ", " because 2 is not 3, and i = 2 gives " or ".
    if (i > 0) names += i + 1 == kestrix::kScalerCount ? " or " : ", ";
    names += kestrix::kScalerCatalogue[i].name;
  }
  return names;
}

// Options shared by convert and demo. Returns true when `name` was one of them.
bool parse_output_option(const std::string& name, std::optional<std::string>& inline_value, ArgReader& reader,
                         OutputRequest& request, std::string& error, bool& failed) {
  std::string value;
  // Two answers go back: the return value says the option belongs here, failed says it was wrong.
  // A wrong option returns true as well, or the caller would go on to report it as unknown.
  failed = false;
  if (name == "--format") {
    if (!reader.value_for(name, inline_value, value, error)) return failed = true;
    if (value == "i420") {
      request.format = OutputFormat::kI420;
    } else if (value == "nv12") {
      request.format = OutputFormat::kNv12;
    } else {
      error = "unknown --format '" + value + "': use i420 or nv12";
      return failed = true;
    }
    request.format_given = true;
    return true;
  }
  if (name == "--y4m") {
    request.y4m = true;
    return true;
  }
  if (name == "--fps") {
    if (!reader.value_for(name, inline_value, value, error)) return failed = true;
    if (!parse_frame_rate(value, request.rate)) {
      error = "malformed --fps '" + value + "': expected a rate above 0 and at most 1000, as 25, 30000/1001 or 29.97";
      return failed = true;
    }
    return true;
  }
  return false;
}

bool parse_frames(const std::string& value, long long& out, std::string& error) {
  // The cap keeps ten times the count within a long long. "0" passes parse_count and is refused by
  // the second test, after out was already set to 0.
  if (!parse_count(value, LLONG_MAX / 10, out) || out < 1) {
    error = "malformed --frames '" + value + "': expected a whole number of at least 1";
    return false;
  }
  return true;
}

// Returns false for words that are not options. A lone "-" is one of them, as it stands for
// standard input or output.
bool split_option(const std::string& arg, std::string& name, std::optional<std::string>& inline_value) {
  if (arg.size() < 2 || arg[0] != '-' || arg == "-") return false;
  const std::size_t eq = arg.find('=');
  // Only long options are split, and at the first '=': "--overlay=a=b.png" gives the value
  // "a=b.png". A short form such as "-q=1" stays whole and ends up as an unknown option.
  if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
    name = arg.substr(0, eq);
    inline_value = arg.substr(eq + 1);
  } else {
    name = arg;
    inline_value.reset();
  }
  return true;
}

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Reads the words in one pass, then checks the collected options against each other. Flags such as
// input_format_given are kept apart from out because a default there can't be told from a choice.
bool parse_convert(ArgReader& reader, ConvertOptions& out, bool& help, std::string& error) {
  std::vector<std::string> positional;
  OutputRequest request;
  bool input_format_given = false;
  bool input_stride_given = false;
  bool options_done = false;
  while (!reader.done()) {
    const std::string& arg = reader.take();
    std::string name;
    std::optional<std::string> inline_value;
    // After a "--" each word is positional, which allows file names that begin with a dash.
    if (options_done || !split_option(arg, name, inline_value)) {
      positional.push_back(arg);
      continue;
    }
    // Help ends parsing at once, so missing files or later mistakes don't matter. A mistake before
    // it has already been reported.
    if (is_help(arg)) {
      help = true;
      return true;
    }
    if (name == "--") {
      options_done = true;
      continue;
    }
    bool failed = false;
    if (parse_output_option(name, inline_value, reader, request, error, failed)) {
      if (failed) return false;
    } else if (name == "--size") {
      std::string value;
      if (!reader.value_for(name, inline_value, value, error)) return false;
      if (!parse_size(value, "--size", out.output_size, error)) return false;
      out.has_output_size = true;
    } else if (name == "--input-size") {
      std::string value;
      if (!reader.value_for(name, inline_value, value, error)) return false;
      if (!parse_size(value, "--input-size", out.input_size, error)) return false;
      // Giving a size is what turns INPUT into a raw stream; the checks after the loop build on
      // this flag.
      out.raw_input = true;
    } else if (name == "--input-format") {
      std::string value;
      if (!reader.value_for(name, inline_value, value, error)) return false;
      if (value == "bgra") {
        out.input_format = PixelFormat::kBgra;
      } else if (value == "bgr0" || value == "bgrx") {
        out.input_format = PixelFormat::kBgrx;
      } else if (value == "bgr24") {
        out.input_format = PixelFormat::kBgr24;
      } else {
        error = "unknown --input-format '" + value + "': use bgr24, bgra, or bgr0 (also bgrx)";
        return false;
      }
      input_format_given = true;
    } else if (name == "--input-stride") {
      std::string value;
      long long stride = 0;
      if (!reader.value_for(name, inline_value, value, error)) return false;
      // The INT_MAX limit makes the cast below lossless. Whether the stride is long enough for a
      // row is not checked here.
      if (!parse_count(value, INT_MAX, stride) || stride < 1) {
        error = "malformed --input-stride '" + value + "': expected a number of bytes";
        return false;
      }
      out.input_stride = static_cast<int>(stride);
      input_stride_given = true;
    } else if (name == "--bottom-up") {
      out.bottom_up = true;
    } else if (name == "--overlay") {
      if (!reader.value_for(name, inline_value, out.overlay, error)) return false;
      // "--overlay=" supplies an empty value, which value_for accepts.
      if (out.overlay.empty()) {
        error = "--overlay needs the name of a PNG file";
        return false;
      }
    } else if (name == "--filter") {
      std::string value;
      if (!reader.value_for(name, inline_value, value, error)) return false;
      if (!parse_scaler(value, out.scaler)) {
        error = "unknown --filter '" + value + "': use " + scaler_names();
        return false;
      }
    } else if (name == "--frames") {
      std::string value;
      if (!reader.value_for(name, inline_value, value, error)) return false;
      if (!parse_frames(value, out.max_frames, error)) return false;
    } else if (name == "--quiet" || name == "-q") {
      out.quiet = true;
    } else {
      error = "unknown option '" + arg + "' (see kestrix --help)";
      return false;
    }
    // One check serves all options without a value: those that take one have emptied inline_value
    // through value_for, so "--quiet=1" is what remains to be caught.
    if (inline_value) {
      error = "option " + name + " takes no value";
      return false;
    }
  }

  // In the second message positional[2] exists, because the count is then above 2.
  if (positional.size() != 2) {
    error = positional.size() < 2 ? "convert needs an INPUT and an OUTPUT (see kestrix --help)"
                                  : "convert takes one INPUT and one OUTPUT, got '" + positional[2] + "' too";
    return false;
  }
  out.input = positional[0];
  // Comes before the general raw check so that a user of "-" is told about both options at once.
  if (out.input == "-" && !out.raw_input) {
    error = "standard input is read as raw frames: give --input-size WxH and --input-format bgr24|bgra|bgr0";
    return false;
  }
  if (out.raw_input && !input_format_given) {
    error = "a raw frame stream needs --input-format bgr24|bgra|bgr0";
    return false;
  }
  // The reverse case: without a size the input is taken as a picture, and these options would be
  // silently ignored.
  if (!out.raw_input && (input_format_given || input_stride_given)) {
    error = "--input-format and --input-stride describe a raw stream: give --input-size WxH too";
    return false;
  }
  // Called only now, since --format or --y4m may follow the path on the command line.
  if (!resolve_output(positional[1], request, out.output, error)) return false;
  // Only a size given by --size can be checked here; the input's own size is not known while
  // parsing.
  if (out.has_output_size && !check_output_size(out.output_size, error)) return false;
  return true;
}

// Works like parse_convert, but with a single optional positional word and no input options.
bool parse_demo(ArgReader& reader, DemoOptions& out, bool& help, std::string& error) {
  std::vector<std::string> positional;
  OutputRequest request;
  while (!reader.done()) {
    const std::string& arg = reader.take();
    std::string name;
    std::optional<std::string> inline_value;
    if (!split_option(arg, name, inline_value)) {
      positional.push_back(arg);
      continue;
    }
    if (is_help(arg)) {
      help = true;
      return true;
    }
    bool failed = false;
    if (parse_output_option(name, inline_value, reader, request, error, failed)) {
      if (failed) return false;
    } else if (name == "--frames") {
      std::string value;
      if (!reader.value_for(name, inline_value, value, error)) return false;
      if (!parse_frames(value, out.frames, error)) return false;
    } else if (name == "--quiet" || name == "-q") {
      out.quiet = true;
    } else {
      error = "unknown option '" + arg + "' (see kestrix --help)";
      return false;
    }
    if (inline_value) {
      error = "option " + name + " takes no value";
      return false;
    }
  }
  if (positional.size() > 1) {
    error = "demo takes at most one OUTPUT, got '" + positional[1] + "' too";
    return false;
  }
  // The default name passes the same checks as a given one. "demo --format nv12" without an OUTPUT
  // is therefore refused, because demo.y4m can't hold NV12.
  return resolve_output(positional.empty() ? "demo.y4m" : positional[0], request, out.output, error);
}

// Euclid's algorithm: 2500 and 100 leave remainder 0 at once and give 100. The caller passes
// values of at least 1, so the result is never 0 and can be divided by.
long long greatest_common_divisor(long long a, long long b) {
  while (b != 0) {
    const long long r = a % b;
    a = b;
    b = r;
  }
  return a;
}

}  // namespace

// Accepts a fraction, a decimal or a whole number and reduces it to lowest terms. out is written
// only on success.
bool parse_frame_rate(const std::string& text, FrameRate& out) {
  long long num = 0;
  long long den = 1;
  const std::size_t slash = text.find('/');
  const std::size_t dot = text.find('.');
  if (slash != std::string::npos) {
    if (!parse_count(text.substr(0, slash), INT_MAX, num) || !parse_count(text.substr(slash + 1), INT_MAX, den))
      return false;
  } else if (dot != std::string::npos) {
    const std::string fraction = text.substr(dot + 1);
    long long whole = 0;
    long long part = 0;
    // Both sides of the dot need digits, so "25." and ".5" fail. A whole part up to 1000 and at
    // most 9 decimals keep the products below near 10^15, well inside a long long.
    if (fraction.empty() || fraction.size() > 9 || !parse_count(text.substr(0, dot), 1000, whole) ||
        !parse_count(fraction, LLONG_MAX, part))
      return false;
    long long scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    const long long decimal = whole * scale + part;  // the rate times scale
    // The NTSC family: k * 1000/1001 written to this many decimals.
    const long long k = (decimal * 1001 / 1000 + scale / 2) / scale;
    // The last test writes k * 1000/1001 back to the same decimals, rounded: 3000500 / 1001 is
    // 2997, so "29.97" becomes 30000/1001. The middle test protects whole rates: "25.0" would pass
    // the last one too, as 250500 / 1001 is 250. "12.5" fails it and stays 125/10.
    if (k >= 1 && decimal != k * scale && (k * 1000 * scale + 500) / 1001 == decimal) {
      num = k * 1000;
      den = 1001;
    } else {
      num = decimal;
      den = scale;
    }
  } else if (!parse_count(text, INT_MAX, num)) {
    return false;
  }
  // Must precede the division: a denominator of 0, as in "25/0", stops here.
  if (num < 1 || den < 1) return false;
  const long long divisor = greatest_common_divisor(num, den);
  num /= divisor;
  den /= divisor;
  // The limits apply to the reduced fraction, so 2500/100 counts as 25/1. A long decimal such as
  // "25.123456789" doesn't reduce, and its numerator is too big for an int.
  if (num > INT_MAX || den > INT_MAX || num > 1000 * den) return false;
  out.num = static_cast<int>(num);
  out.den = static_cast<int>(den);
  return true;
}

// Splits at the first lower-case 'x'. In "1280x720x3" the second part is "720x3", which is not a
// number, so the text is malformed. what is the option's name, used in the messages.
bool parse_size(const std::string& text, const char* what, Size& out, std::string& error) {
  const std::size_t x = text.find('x');
  long long w = 0;
  long long h = 0;
  // The limit is far above kMaxSide on purpose of the messages: a side of 100000000000 is a proper
  // number and reaches the size check below instead of being called malformed.
  if (x == std::string::npos || !parse_count(text.substr(0, x), LLONG_MAX / 10, w) ||
      !parse_count(text.substr(x + 1), LLONG_MAX / 10, h)) {
    error = std::string("malformed ") + what + " '" + text + "': expected WxH, for example 1280x720";
    return false;
  }
  if (w == 0 || h == 0) {
    error = std::string(what) + " " + text + " has a side of 0";
    return false;
  }
  if (w > kMaxSide || h > kMaxSide) {
    error = std::string(what) + " " + text + " is too large: at most " + std::to_string(kMaxSide) + " on a side";
    return false;
  }
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  return true;
}

// Clearing the lowest bit rounds down to even: 1281 becomes 1280. A side of 1 would become 0, so
// the result is held at 2 or more.
Size even_size_below(const Size& size) { return Size{std::max(2, size.width & ~1), std::max(2, size.height & ~1)}; }

// In 4:2:0 one chroma sample covers a 2x2 block of pixels, so both sides must be even. For
// 1281x721 the message suggests 1280x720.
bool check_output_size(const Size& size, std::string& error) {
  if (size.width % 2 != 0 || size.height % 2 != 0) {
    const std::string given = std::to_string(size.width) + "x" + std::to_string(size.height);
    const Size below = even_size_below(size);
    const std::string even = std::to_string(below.width) + "x" + std::to_string(below.height);
    error = "output size " + given + " has an odd side: 4:2:0 output needs even sides (try --size " + even + ")";
    return false;
  }
  return true;
}

bool parse_command_line(const std::vector<std::string>& args, Invocation& out, std::string& error) {
  // args[0] is the program's own name, so the command is args[1] and the reader starts at index 2.
  if (args.size() < 2) {
    error = "no command given (see kestrix --help)";
    return false;
  }
  const std::string& command = args[1];
  ArgReader reader(args, 2);
  if (command == "--help" || command == "-h" || command == "help") {
    out.command = Command::kHelp;
    // Only the word "help" looks at a topic; anything after --help or -h is ignored.
    if (command == "help" && !reader.done()) {
      const std::string topic = reader.take();
      if (topic == "convert") {
        out.help_for = Command::kConvert;
      } else if (topic == "demo") {
        out.help_for = Command::kDemo;
      } else {
        error = "no help on '" + topic + "': try kestrix help convert or kestrix help demo";
        return false;
      }
    }
    return true;
  }
  if (command == "--version" || command == "version") {
    out.command = Command::kVersion;
    return true;
  }
  if (command == "info") {
    out.command = Command::kInfo;
    if (!reader.done()) {
      error = "info takes no arguments, got '" + reader.take() + "'";
      return false;
    }
    return true;
  }
  if (command == "convert" || command == "demo") {
    const Command which = command == "convert" ? Command::kConvert : Command::kDemo;
    bool help = false;
    const bool ok = which == Command::kConvert ? parse_convert(reader, out.convert, help, error)
                                               : parse_demo(reader, out.demo, help, error);
    // Looked at before ok, because a parser that met --help returns true with its options
    // incomplete. They must not be run as a command.
    if (help) {
      out.command = Command::kHelp;
      out.help_for = which;
      return true;
    }
    // Set even if parsing failed, so the return value decides whether out may be used.
    out.command = which;
    return ok;
  }
  error = "unknown command '" + command + "' (see kestrix --help)";
  return false;
}

const char* format_name(OutputFormat format) { return format == OutputFormat::kNv12 ? "nv12" : "i420"; }

const char* usage() {
  return "usage:\n"
         "  kestrix convert [options] INPUT OUTPUT  a PNG picture or raw frames to I420 or NV12\n"
         "  kestrix demo [options] [OUTPUT]         built-in moving test pattern to OUTPUT (demo.y4m)\n"
         "  kestrix info                            device, build and version\n"
         "  kestrix --version                       the version\n"
         "  kestrix COMMAND --help                  one command's options\n"
         "\n"
         "INPUT   a PNG image, or a raw BGR24/BGRA frame stream (a file, or - for standard input)\n"
         "        read with --input-size\n"
         "OUTPUT  a .y4m file (I420), a raw .yuv, .i420 or .nv12 file, or - for standard output\n"
         "\n"
         "The output is BT.709, limited range: tell a decoder so, for example\n"
         "  ffmpeg -i out.y4m -vf setparams=colorspace=bt709:range=tv frame.png\n";
}

const char* convert_options();

// The text is built on the first call and kept in a static, so the returned pointer stays valid
// after the function returns.
const char* convert_usage() {
  static const std::string text = [] {
    std::string filters;
    for (const kestrix::ScalerInfo& row : kestrix::kScalerCatalogue) {
      std::string line = "      " + std::string(row.name);
      // Pads so that descriptions line up: a 4-letter name makes 10 characters and is filled to
      // 18. A name too long for that still gets one space, and the larger of the two lengths means
      // nothing is cut off.
      line.resize(std::max<std::size_t>(line.size() + 1, 18), ' ');
      filters += line + row.description + "\n";
    }
    return std::string(convert_options()) + filters;
  }();
  return text.c_str();
}

// The text must end with the "filters:" heading, since convert_usage() appends the catalogue rows
// directly after it.
const char* convert_options() {
  return "usage: kestrix convert [options] INPUT OUTPUT\n"
         "\n"
         "INPUT   a PNG image, or a raw BGR24/BGRA frame stream (a file, or - for standard input)\n"
         "        read with --input-size\n"
         "OUTPUT  a .y4m file (I420), a raw .yuv, .i420 or .nv12 file, or - for standard output\n"
         "        (BT.709, limited range)\n"
         "\n"
         "options:\n"
         "  --input-size WxH        size of the raw input frames (makes INPUT a raw stream)\n"
         "  --input-format FMT      raw pixel layout: bgr24, bgra, or bgr0 (also bgrx: 4 bytes, the 4th unused)\n"
         "  --input-stride BYTES    bytes from one raw row to the next (default: packed rows)\n"
         "  --bottom-up             the input rows are stored bottom-up; the output comes out upright\n"
         "  --size WxH              output size, even sides (default: the input size)\n"
         "  --format i420|nv12      output layout (default i420; a .nv12 output implies nv12)\n"
         "  --overlay LOGO.png      blend a PNG with alpha into the lower right corner\n"
         "  --filter NAME           resizing kernel (default auto), one of the names below\n"
         "  --frames N              stop after N frames\n"
         "  --fps RATE              Y4M frame rate: 25, 30000/1001 or 29.97 (default 30)\n"
         "  --y4m                   write Y4M to standard output instead of raw frames\n"
         "  --quiet, -q             no progress and no summary\n"
         "  --help, -h              this help\n"
         "\n"
         "filters:\n";
}

// The defaults quoted here are plain text, so they have to be updated by hand when the values
// change; demo.y4m, for one, is set in parse_demo().
const char* demo_usage() {
  return "usage: kestrix demo [options] [OUTPUT]\n"
         "\n"
         "Converts a built-in moving 1920x1080 test pattern with a logo to 1280x720,\n"
         "as kestrix convert does, and writes it to OUTPUT (default demo.y4m).\n"
         "\n"
         "options:\n"
         "  --frames N              frames to write (default 120)\n"
         "  --format i420|nv12      output layout (default i420; a .nv12 output implies nv12)\n"
         "  --fps RATE              Y4M frame rate: 25, 30000/1001 or 29.97 (default 30)\n"
         "  --y4m                   write Y4M to standard output (OUTPUT -)\n"
         "  --quiet, -q             no progress, summary or hints\n"
         "  --help, -h              this help\n";
}

}  // namespace kestrix_cli
