/*
 * Parses the PTX text nvcc writes into flat instruction lists and interprets them on the CPU, one
 * thread at a time. Module::parse drives Parser, which lays out constants, gives declared
 * registers slots, decodes body lines into Instructions and then patches branch targets.
 * Module::run executes such a list for each thread of the grid, holding registers as 64-bit
 * patterns that small helpers convert to and from typed values. Unknown directives and
 * instructions stop parsing with an error, while misaligned or out-of-range global accesses and
 * dead texture handles stop a run with a Fault. Constants must precede the kernels that use them,
 * because symbols are resolved during parsing.
 */
#include "tests/cuda/standin/ptx.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#if defined(__MINGW32__)
#include "kestrix/kernels/device_math.h"
#endif

namespace ksim::ptx {
namespace {
// fma.rn.f32: one rounding. mingw-w64's fmaf rounds twice, so the Windows
// build takes the double-based single rounding that the Windows suite holds
// to the native C library's fmaf.
float fused(float a, float b, float c) {
#if defined(__MINGW32__)
  return kestrix::kernels::fma_via_double(a, b, c);
#else
  return std::fma(a, b, c);
#endif
}
}  // namespace

// The operations and their names are packed by hand, a family to a line.
// clang-format off
enum class Op : std::uint8_t {
  // A new operation needs a name in opcodes(), a case in Module::run, and an entry in
  // Parser::decode unless it has one destination and two sources, which is the default shape
  // there.
  kAddS32, kAddS64, kAddF32, kAddF64, kSubS32, kSubS64, kSubF32, kSubF64,
  kMulLoS32, kMulLoS64, kMulWideS32, kMulWideU32, kMulWideU16, kMulF32, kMulF64,
  kMadLoS32, kMadLoS64, kFmaF32, kDivF32, kBfiB32,
  kMinS32, kMinU32, kMinF32, kMaxS32, kMaxF32, kNegF32, kNegS32, kAbsS32, kAbsS64,
  kAndB32, kAndPred, kOrB32, kOrB64, kOrPred, kXorB16, kNotB32, kNotB64, kNotPred,
  kShlB32, kShlB64, kShrU32, kShrU64, kShrS32, kShrS64,
  kCvtF32S32, kCvtF32U32, kCvtRziS32F32, kCvtRziS32F64, kCvtS64S32, kCvtU64U32, kCvtU32U64, kCvtF64F32,
  kCvtF32F64, kCvtRmiF32F32, kCvtaGlobal,
  kMov32, kMov64, kMovPred, kLdParam32, kLdParam64, kLdConst32, kLdConst64, kLdGlobalU8, kLdGlobalU32,
  kLdGlobalS32Wide, kLdGlobalU64, kLdGlobalV2U32, kStGlobalU8, kStGlobalU32,
  kSetpEqS32, kSetpNeS32, kSetpLtS32, kSetpLeS32, kSetpGtS32, kSetpGeS32, kSetpLtU32, kSetpLeU32, kSetpGeU32,
  kSetpLtS64, kSetpLeS64, kSetpGeS64, kSetpNeS64, kSelpB32, kSelpB64, kBra, kRet, kTex2D,
};

// Every instruction the interpreter runs, by the name nvcc writes. Nothing
// else is accepted.
const std::map<std::string, Op>& opcodes() {
  // Built once, on first use. Several names share one Op where the bits are handled alike:
  // mov.u32, mov.b32 and mov.f32 all copy the low 32 bits, and setp.eq.b32 is the same comparison
  // as setp.eq.s32.
  static const std::map<std::string, Op> table = {
      {"add.s32", Op::kAddS32}, {"add.s64", Op::kAddS64}, {"add.rn.f32", Op::kAddF32}, {"add.rn.f64", Op::kAddF64},
      {"sub.s32", Op::kSubS32}, {"sub.s64", Op::kSubS64}, {"sub.rn.f32", Op::kSubF32}, {"sub.rn.f64", Op::kSubF64},
      {"mul.lo.s32", Op::kMulLoS32}, {"mul.lo.s64", Op::kMulLoS64}, {"mul.wide.s32", Op::kMulWideS32},
      {"mul.wide.u32", Op::kMulWideU32}, {"mul.wide.u16", Op::kMulWideU16}, {"mul.rn.f32", Op::kMulF32},
      {"mul.rn.f64", Op::kMulF64}, {"mad.lo.s32", Op::kMadLoS32}, {"mad.lo.s64", Op::kMadLoS64},
      {"fma.rn.f32", Op::kFmaF32}, {"bfi.b32", Op::kBfiB32}, {"div.rn.f32", Op::kDivF32}, {"min.s32", Op::kMinS32}, {"min.u32", Op::kMinU32},
      {"min.f32", Op::kMinF32}, {"max.s32", Op::kMaxS32}, {"max.f32", Op::kMaxF32}, {"neg.f32", Op::kNegF32},
      {"neg.s32", Op::kNegS32}, {"abs.s32", Op::kAbsS32}, {"abs.s64", Op::kAbsS64}, {"and.b32", Op::kAndB32},
      {"and.pred", Op::kAndPred}, {"or.b32", Op::kOrB32}, {"or.b64", Op::kOrB64}, {"or.pred", Op::kOrPred},
      {"xor.b16", Op::kXorB16}, {"not.b32", Op::kNotB32}, {"not.b64", Op::kNotB64}, {"not.pred", Op::kNotPred},
      {"shl.b32", Op::kShlB32}, {"shl.b64", Op::kShlB64}, {"shr.u32", Op::kShrU32}, {"shr.u64", Op::kShrU64},
      {"shr.s32", Op::kShrS32}, {"shr.s64", Op::kShrS64}, {"cvt.rn.f32.s32", Op::kCvtF32S32},
      {"cvt.rn.f32.u32", Op::kCvtF32U32}, {"cvt.rzi.s32.f32", Op::kCvtRziS32F32},
      {"cvt.rzi.s32.f64", Op::kCvtRziS32F64}, {"cvt.s64.s32", Op::kCvtS64S32}, {"cvt.u64.u32", Op::kCvtU64U32},
      {"cvt.u32.u64", Op::kCvtU32U64}, {"cvt.f64.f32", Op::kCvtF64F32}, {"cvt.rn.f32.f64", Op::kCvtF32F64},
      {"cvt.rmi.f32.f32", Op::kCvtRmiF32F32}, {"cvta.to.global.u64", Op::kCvtaGlobal}, {"mov.u32", Op::kMov32},
      {"mov.b32", Op::kMov32}, {"mov.f32", Op::kMov32}, {"mov.f64", Op::kMov64}, {"ld.param.u32", Op::kLdParam32},
      {"ld.param.s32", Op::kLdParam32}, {"ld.param.f32", Op::kLdParam32}, {"ld.param.u64", Op::kLdParam64},
      {"ld.const.f32", Op::kLdConst32}, {"ld.const.u64", Op::kLdConst64}, {"ld.global.u8", Op::kLdGlobalU8},
      {"ld.global.u32", Op::kLdGlobalU32}, {"st.global.u8", Op::kStGlobalU8}, {"st.global.u32", Op::kStGlobalU32},
      // An s32 load into a 32-bit register is the u32 load; into a 64-bit one
      // the parser takes kLdGlobalS32Wide, which sign-extends.
      {"ld.global.s32", Op::kLdGlobalU32}, {"ld.global.u64", Op::kLdGlobalU64},
      {"ld.global.v2.u32", Op::kLdGlobalV2U32},
      // Generic addressing: the interpreter has no local or shared window (it
      // refuses both), so every generic address is a global one.
      {"ld.u8", Op::kLdGlobalU8}, {"ld.u32", Op::kLdGlobalU32}, {"ld.f32", Op::kLdGlobalU32},
      {"st.u8", Op::kStGlobalU8}, {"mov.pred", Op::kMovPred}, {"setp.ne.s64", Op::kSetpNeS64},
      {"selp.u32", Op::kSelpB32}, {"selp.b32", Op::kSelpB32},
      {"setp.eq.s32", Op::kSetpEqS32}, {"setp.eq.b32", Op::kSetpEqS32}, {"setp.ne.s32", Op::kSetpNeS32},
      {"setp.lt.s32", Op::kSetpLtS32}, {"setp.le.s32", Op::kSetpLeS32}, {"setp.gt.s32", Op::kSetpGtS32},
      {"setp.ge.s32", Op::kSetpGeS32}, {"setp.lt.u32", Op::kSetpLtU32}, {"setp.le.u32", Op::kSetpLeU32},
      {"setp.ge.u32", Op::kSetpGeU32}, {"setp.lt.s64", Op::kSetpLtS64}, {"setp.le.s64", Op::kSetpLeS64},
      {"setp.ge.s64", Op::kSetpGeS64}, {"selp.b64", Op::kSelpB64}, {"bra", Op::kBra}, {"bra.uni", Op::kBra},
      {"ret", Op::kRet}, {"tex.2d.v4.u32.f32", Op::kTex2D},
  };
  return table;
}
// clang-format on

enum class Kind : std::uint8_t { kNone, kReg, kImm, kSpecial };

// A decoded operand, small enough to copy by value. A kNone operand reads as 0 in Module::run,
// which lets the interpreter fetch three sources up front whatever the instruction's real count
// is.
struct Operand {
  Kind kind = Kind::kNone;
  std::uint32_t slot = 0;   // register slot or special index
  std::uint64_t value = 0;  // immediate, or a memory operand's offset
};

// One decoded line of a kernel body. Four destinations serve the texture fetch, and four sources
// serve bfi. Unused operands keep kind kNone and slot 0.
struct Instruction {
  Op op;
  std::int32_t guard = -1;  // predicate slot, -1 none
  bool guardNegated = false;
  Operand dst[4];
  Operand src[4];
  std::uint64_t target = 0;  // branch target index, or a memory operand's resolved symbol offset
  std::uint32_t line = 0;
};

// These are defined here, after Instruction is complete, because destroying or moving the kernel's
// code needs the full type.
Kernel::Kernel() = default;
Kernel::~Kernel() = default;
Kernel::Kernel(Kernel&&) noexcept = default;
Kernel& Kernel::operator=(Kernel&&) noexcept = default;
std::size_t Kernel::instructions() const { return code.size(); }

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Splits at commas outside brackets and braces, so a vector or an address stays whole: "{%r1,
// %r2}, [%rd3+8]" gives two items. An empty item between commas is kept for operand() to reject,
// while an empty tail is dropped.
std::vector<std::string> split_operands(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Size in bytes of a PTX scalar type, or 0 for a type not handled here. Callers treat 0 as an
// error, except that register declarations also accept .pred, which has no size.
std::size_t type_size(const std::string& t) {
  if (t == ".u8" || t == ".s8" || t == ".b8") return 1;
  if (t == ".u16" || t == ".s16" || t == ".b16") return 2;
  if (t == ".u32" || t == ".s32" || t == ".b32" || t == ".f32") return 4;
  if (t == ".u64" || t == ".s64" || t == ".b64" || t == ".f64") return 8;
  return 0;
}

// Turns a PTX literal into the bit pattern a register would hold. Floats are written as their raw
// bits: 0f3F800000 gives 0x3F800000, which is 1.0f. Integers may be decimal or hexadecimal, with
// an optional minus sign and U suffix.
bool parse_immediate(const std::string& s, std::uint64_t* v) {
  // The length test goes with the prefix: 0f takes exactly eight hex digits and 0d below takes
  // sixteen, so a literal of another length falls through to the integer rules and is refused
  // there.
  if (s.size() == 10 && (s.rfind("0f", 0) == 0 || s.rfind("0F", 0) == 0)) {
    *v = std::stoull(s.substr(2), nullptr, 16);
    return true;
  }
  if (s.size() == 18 && (s.rfind("0d", 0) == 0 || s.rfind("0D", 0) == 0)) {
    *v = std::stoull(s.substr(2), nullptr, 16);
    return true;
  }
  if (s.empty()) return false;
  std::size_t at = 0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    at = 1;
  }
  // A digit is required here because stoull would otherwise accept leading spaces or a second
  // sign.
  if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))) return false;
  std::size_t used = 0;
  unsigned long long magnitude = 0;
  try {
    // The prefix is cut off before the conversion, so two characters are added back to keep `used`
    // counted from the sign's end.
    if (s.compare(at, 2, "0x") == 0 || s.compare(at, 2, "0X") == 0) {
      magnitude = std::stoull(s.substr(at + 2), &used, 16);
      used += 2;
    } else {
      magnitude = std::stoull(s.substr(at), &used, 10);
    }
  } catch (...) {
    return false;
  }
  // The whole string must be consumed, apart from one U. For "0x10U", used is 4 and one more
  // character reaches the size of 5, so it passes. A negative magnitude is then stored in two's
  // complement, so -8 becomes 0xFFFFFFFFFFFFFFF8.
  if (at + used != s.size() && !(at + used + 1 == s.size() && (s.back() == 'U' || s.back() == 'u'))) return false;
  *v = negative ? ~static_cast<std::uint64_t>(magnitude) + 1 : magnitude;
  return true;
}

// The order is a contract with the `special` array in Module::run: operand() stores the index of
// the name found here, and run uses that index directly. Adding a name also means changing the
// count of 12 in both places.
const char* const kSpecials[] = {"%tid.x",   "%tid.y",   "%tid.z",   "%ntid.x",   "%ntid.y",   "%ntid.z",
                                 "%ctaid.x", "%ctaid.y", "%ctaid.z", "%nctaid.x", "%nctaid.y", "%nctaid.z"};

// Line-based parser for the layout nvcc writes, with one statement to a line. The register tables
// are members because operand() needs them deep inside decoding; parse_entry() clears them, so
// register names do not leak from one kernel into the next.
class Parser {
 public:
  explicit Parser(std::string* error) : error_(error) {}

  // Returns false so that callers can report and leave in one statement. The first message is
  // kept: when a vector element has a bad register, the message from operand() survives the
  // broader "bad vector destination" that follows it.
  bool fail(std::size_t line, const std::string& what) {
    if (error_->empty()) *error_ = "ptx line " + std::to_string(line) + ": " + what;
    return false;
  }

  // Handles the top level of the text and hands kernels to parse_entry(), which moves the line
  // index past the body. Results go straight into the caller's containers, so after a failure they
  // may be partly filled.
  bool parse(const std::string& text, Module* module, std::vector<Kernel>* kernels,
             std::map<std::string, std::pair<std::size_t, std::size_t>>* symbols, std::vector<unsigned char>* constants,
             std::string* target) {
    // Blank and comment-only lines stay in the list as empty strings, so that index + 1 is still
    // the line number in the original text. Trimming also removes the carriage return of a CRLF
    // file.
    std::vector<std::string> lines;
    {
      std::istringstream in(text);
      std::string l;
      while (std::getline(in, l)) {
        const std::size_t c = l.find("//");
        if (c != std::string::npos) l.erase(c);
        lines.push_back(trim(l));
      }
    }
    (void)module;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      const std::size_t n = i + 1;
      if (l.empty()) continue;
      if (l.rfind(".version", 0) == 0 || l.rfind(".address_size", 0) == 0) continue;
      if (l.rfind(".target", 0) == 0) {
        *target = trim(l.substr(7));
        continue;
      }
      if (l.rfind(".const", 0) == 0) {
        if (!parse_const(l, n, symbols, constants)) return false;
        continue;
      }
      if (l.rfind(".visible .entry", 0) == 0 || l.rfind(".entry", 0) == 0) {
        Kernel k;
        // The symbols found so far are passed in, so a constant declared further down is unknown
        // to this kernel.
        if (!parse_entry(lines, &i, &k, *symbols)) return false;
        kernels->push_back(std::move(k));
        continue;
      }
      return fail(n, "unsupported PTX directive '" + l.substr(0, l.find_first_of(" \t")) + "'");
    }
    return true;
  }

 private:
  // Places one scalar constant in the shared bank and records its offset and size. Declaring a
  // name again points the symbol at the newer copy.
  bool parse_const(const std::string& l, std::size_t n,
                   std::map<std::string, std::pair<std::size_t, std::size_t>>* symbols,
                   std::vector<unsigned char>* constants) {
    // .const .align A .TYPE name [= value];
    std::istringstream in(l.substr(0, l.find(';')));
    std::string word, type, name;
    std::size_t align = 1;
    in >> word;
    // The declaration is split at white space, so the equals sign must stand alone between name
    // and value.
    std::vector<std::string> words;
    while (in >> word) words.push_back(word);
    std::size_t w = 0;
    if (w < words.size() && words[w] == ".align") {
      align = std::stoul(words[w + 1]);
      w += 2;
    }
    if (w + 1 >= words.size() + 0 && w >= words.size()) return fail(n, "bad .const");
    type = words[w++];
    const std::size_t size = type_size(type);
    if (size == 0 || w >= words.size()) return fail(n, "unsupported .const type '" + type + "'");
    name = words[w++];
    if (name.find('[') != std::string::npos) return fail(n, "unsupported .const array '" + name + "'");
    std::uint64_t value = 0;
    // Without an initialiser the value stays 0.
    if (w < words.size()) {
      if (words[w] != "=" || w + 1 >= words.size() || !parse_immediate(words[w + 1], &value)) {
        return fail(n, "bad .const initialiser");
      }
    }
    // Rounds the end of the bank up to the alignment: with 5 bytes used and an alignment of 4, (5
    // + 3) / 4 * 4 gives offset 8. The resize then zero-fills the three bytes of padding.
    std::size_t offset = (constants->size() + align - 1) / align * align;
    constants->resize(offset + size, 0);
    std::memcpy(constants->data() + offset, &value, size);  // little-endian host
    (*symbols)[name] = {offset, size};
    return true;
  }

  // Slot of a declared register, or UINT32_MAX when the name is unknown. Callers must test for
  // that value before using the result as an index.
  std::uint32_t reg(const std::string& name) {
    const auto it = regs_.find(name);
    return it == regs_.end() ? UINT32_MAX : it->second;
  }

  // Decodes a register, special register or literal. Special names are tried first, since they
  // begin with % as well and would otherwise be looked up among the declared registers.
  bool operand(const std::string& s, std::size_t n, Operand* out) {
    if (s.empty()) return fail(n, "empty operand");
    if (s[0] == '%') {
      for (std::uint32_t i = 0; i < 12; ++i) {
        if (s == kSpecials[i]) {
          *out = Operand{Kind::kSpecial, i, 0};
          return true;
        }
      }
      const std::uint32_t r = reg(s);
      if (r == UINT32_MAX) return fail(n, "unknown register or special register '" + s + "'");
      *out = Operand{Kind::kReg, r, 0};
      return true;
    }
    std::uint64_t v = 0;
    if (!parse_immediate(s, &v)) return fail(n, "unsupported operand '" + s + "'");
    *out = Operand{Kind::kImm, 0, v};
    return true;
  }

  // [%rd4+8], [sym], [sym+4]: a base register (or none) and an offset.
  bool address(const std::string& s, std::size_t n, const std::map<std::string, std::size_t>& names, Operand* base,
               std::uint64_t* offset) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return fail(n, "bad address '" + s + "'");
    std::string inner = s.substr(1, s.size() - 2);
    std::int64_t add = 0;
    // A negative offset is expected in the form [%rd4+-8]. It becomes a large unsigned value, and
    // the interpreter's addition wraps modulo 2^64, which moves the address back by 8.
    const std::size_t plus = inner.find('+');
    if (plus != std::string::npos) {
      std::uint64_t v = 0;
      if (!parse_immediate(trim(inner.substr(plus + 1)), &v)) return fail(n, "bad address offset '" + s + "'");
      add = static_cast<std::int64_t>(v);
      inner = trim(inner.substr(0, plus));
    }
    // With a register base the offset alone is stored, and the sum has to wait until the
    // register's value is known at run time.
    if (!inner.empty() && inner[0] == '%') {
      if (!operand(inner, n, base)) return false;
      *offset = static_cast<std::uint64_t>(add);
      return true;
    }
    // A symbol's address is fixed now, so base stays kNone and the offset is complete. Callers use
    // this difference to tell the two forms apart.
    const auto it = names.find(inner);
    if (it == names.end()) return fail(n, "unknown symbol '" + inner + "'");
    *base = Operand{};
    *offset = it->second + static_cast<std::uint64_t>(add);
    return true;
  }

  // Parses one kernel, from its .entry line to the closing brace. On success *at is left on the
  // brace line, and the loop in parse() steps past it. The layout matters: the parameter list must
  // close with ")" on a line of its own, and "{" must follow on another.
  bool parse_entry(const std::vector<std::string>& lines, std::size_t* at, Kernel* k,
                   const std::map<std::string, std::pair<std::size_t, std::size_t>>& symbols) {
    regs_.clear();
    wide_.clear();
    std::size_t i = *at;
    {
      const std::string& l = lines[i];
      const std::size_t e = l.find(".entry") + 6;
      const std::size_t paren = l.find('(');
      k->name = trim(l.substr(e, paren == std::string::npos ? std::string::npos : paren - e));
    }
    // Parameters, one a line, up to ')'.
    std::map<std::string, std::size_t> params;
    for (++i; i < lines.size() && lines[i] != ")"; ++i) {
      std::string l = lines[i];
      if (!l.empty() && l.back() == ',') l.pop_back();
      if (l.empty()) continue;
      // .param .u64 [.ptr .align N] name: the pointer attributes only tell
      // the compiler what the pointer may point at.
      std::istringstream in(l);
      std::string directive, type, name, word;
      in >> directive >> type;
      // The attributes are skipped with their arguments, so the last remaining word is the name.
      while (in >> word) {
        if (word == ".ptr") continue;
        if (word == ".align") {
          in >> word;
          continue;
        }
        name = word;
      }
      const std::size_t size = type_size(type);
      if (directive != ".param" || size == 0 || name.empty()) return fail(i + 1, "unsupported parameter '" + l + "'");
      // Parameters are naturally aligned. A u32 followed by a u64 gives offset 0, then (4 + 7) / 8
      // * 8 = 8, so paramBytes ends at 16. The caller's parameter buffer must use this same
      // layout, as Module::run reads it by these offsets.
      const std::size_t offset = (k->paramBytes + size - 1) / size * size;
      k->params.push_back(Param{name, offset, size});
      params[name] = offset;
      k->paramBytes = offset + size;
    }
    if (i >= lines.size()) return fail(i, "unterminated parameter list");
    ++i;
    while (i < lines.size() && (lines[i].empty() || lines[i][0] == '.')) {
      // .maxntid and friends would change the launch rules; refuse them.
      if (!lines[i].empty()) return fail(i + 1, "unsupported PTX directive '" + lines[i] + "'");
      ++i;
    }
    if (i >= lines.size() || lines[i] != "{") return fail(i + 1, "expected '{'");
    // Reduces the symbols to name and offset, the shape address() takes for parameters and
    // constants alike.
    std::map<std::string, std::size_t> constantNames;
    for (const auto& [name, where] : symbols) constantNames[name] = where.first;

    std::map<std::string, std::size_t> labels;
    // A branch may name a label further down, so it is remembered with its line and resolved once
    // the whole body has been read.
    struct Pending {
      std::size_t index;
      std::string label;
      std::size_t line;
    };
    std::vector<Pending> branches;
    for (++i; i < lines.size() && lines[i] != "}"; ++i) {
      const std::string l = lines[i];
      const std::size_t n = i + 1;
      if (l.empty()) continue;
      if (l.back() == ':') {
        // A label stands for the next instruction to be added. One placed just before the closing
        // brace therefore gets the index of the return that is appended after the loop.
        labels[l.substr(0, l.size() - 1)] = k->code.size();
        continue;
      }
      if (l.rfind(".reg", 0) == 0) {
        // .reg .b32 %r<112>;
        std::istringstream in(l.substr(0, l.find(';')));
        std::string d, type, decl;
        in >> d >> type >> decl;
        const std::size_t lt = decl.find('<');
        if (type_size(type) == 0 && type != ".pred") return fail(n, "unsupported register type '" + type + "'");
        // Width matters at decoding time only; at run time registers of all widths, predicates
        // included, occupy one 64-bit slot.
        const bool wide = type_size(type) == 8;
        if (lt == std::string::npos) {
          if (wide) wide_.insert(decl);
          regs_[decl] = static_cast<std::uint32_t>(k->registers++);
        } else {
          const std::string prefix = decl.substr(0, lt);
          // The conversion stops at ">", so "%r<112>" declares %r0 to %r111, and slots are
          // numbered on from the registers declared before.
          const std::size_t count = std::stoul(decl.substr(lt + 1));
          for (std::size_t r = 0; r < count; ++r) {
            if (wide) wide_.insert(prefix + std::to_string(r));
            regs_[prefix + std::to_string(r)] = static_cast<std::uint32_t>(k->registers++);
          }
        }
        continue;
      }
      if (l == ".pragma \"nounroll\";") continue;  // an optimisation hint only
      if (l[0] == '.') return fail(n, "unsupported PTX directive '" + l.substr(0, l.find_first_of(" \t")) + "'");
      if (l.back() != ';') return fail(n, "expected ';' in '" + l + "'");
      std::string body = trim(l.substr(0, l.size() - 1));
      Instruction ins{};
      ins.line = static_cast<std::uint32_t>(n);
      // A guard such as @!%p1 is stripped before the opcode is read, so the rest of the line is
      // decoded like an unguarded instruction.
      if (body[0] == '@') {
        const std::size_t sp = body.find_first_of(" \t");
        std::string p = body.substr(1, sp - 1);
        if (!p.empty() && p[0] == '!') {
          ins.guardNegated = true;
          p = p.substr(1);
        }
        const std::uint32_t r = reg(p);
        if (r == UINT32_MAX) return fail(n, "unknown predicate '" + p + "'");
        ins.guard = static_cast<std::int32_t>(r);
        body = trim(body.substr(sp));
      }
      const std::size_t sp = body.find_first_of(" \t");
      const std::string name = body.substr(0, sp);
      const auto op = opcodes().find(name);
      if (op == opcodes().end()) return fail(n, "unsupported PTX instruction '" + name + "'");
      ins.op = op->second;
      // The opcode text does not say how wide the destination is, so the declaration decides.
      // Loading -1 must give 0xFFFFFFFFFFFFFFFF in a 64-bit register, where the plain 32-bit load
      // would leave 0x00000000FFFFFFFF. The .reg line must come before this use.
      if (name == "ld.global.s32" && sp != std::string::npos) {
        const std::vector<std::string> ops = split_operands(body.substr(sp));
        if (!ops.empty() && wide_.count(ops[0]) != 0) ins.op = Op::kLdGlobalS32Wide;
      }
      // Counted by PTX name rather than Op, so mov.u32 and mov.f32 stay separate although they run
      // alike.
      ++k->opcodeCounts[name];
      const std::vector<std::string> ops =
          sp == std::string::npos ? std::vector<std::string>{} : split_operands(body.substr(sp));
      if (!decode(&ins, ops, n, params, constantNames)) return false;
      // Must come before the push_back, while the code size is still this branch's own index.
      // decode() has already made sure that a branch has exactly one operand.
      if (ins.op == Op::kBra) branches.push_back({k->code.size(), ops.empty() ? "" : ops[0], n});
      k->code.push_back(ins);
    }
    if (i >= lines.size()) return fail(i, "unterminated kernel body");
    // Turns labels into instruction indices, which is what the interpreter assigns to its program
    // counter.
    for (const Pending& b : branches) {
      const auto it = labels.find(b.label);
      if (it == labels.end()) return fail(b.line, "unknown label '" + b.label + "'");
      k->code[b.index].target = it->second;
    }
    // Falling off the end returns.
    Instruction ret{};
    ret.op = Op::kRet;
    k->code.push_back(ret);
    *at = i;
    return true;
  }

  // Checks the operand count and fills dst, src and target in the positions Module::run expects.
  // Memory, texture and control instructions have shapes of their own; the others share the path
  // after the first switch.
  bool decode(Instruction* ins, const std::vector<std::string>& ops, std::size_t n,
              const std::map<std::string, std::size_t>& params, const std::map<std::string, std::size_t>& constants) {
    auto need = [&](std::size_t count) {
      return ops.size() == count || fail(n, "expected " + std::to_string(count) + " operands");
    };
    switch (ins->op) {
      // The label stays text here, and parse_entry() fills in the target after the body.
      case Op::kBra: return need(1);
      case Op::kRet: return need(0);
      case Op::kLdParam32:
      case Op::kLdParam64:
      case Op::kLdConst32:
      case Op::kLdConst64:
      case Op::kLdGlobalU8:
      case Op::kLdGlobalU32:
      case Op::kLdGlobalS32Wide:
      case Op::kLdGlobalU64: {
        if (!need(2) || !operand(ops[0], n, &ins->dst[0])) return false;
        // Parameter and constant names are separate tables, so a load from one space cannot pick
        // up a symbol of the other.
        const bool param = ins->op == Op::kLdParam32 || ins->op == Op::kLdParam64;
        const bool global = ins->op == Op::kLdGlobalU8 || ins->op == Op::kLdGlobalU32 ||
                            ins->op == Op::kLdGlobalS32Wide || ins->op == Op::kLdGlobalU64;
        if (!address(ops[1], n, param ? params : constants, &ins->src[0], &ins->target)) return false;
        // Global loads need a register base, and parameter or constant loads need a symbol. The
        // comparison refuses both mismatches: [sym] for a global load and [%rd1] for a parameter
        // load.
        if (global != (ins->src[0].kind == Kind::kReg)) return fail(n, "unsupported addressing '" + ops[1] + "'");
        return true;
      }
      case Op::kLdGlobalV2U32: {
        // ld.global.v2.u32 {d0, d1}, [address];
        if (!need(2)) return false;
        const std::string& v = ops[0];
        if (v.size() < 2 || v.front() != '{' || v.back() != '}') return fail(n, "bad vector destination");
        const auto d = split_operands(v.substr(1, v.size() - 2));
        if (d.size() != 2 || !operand(d[0], n, &ins->dst[0]) || !operand(d[1], n, &ins->dst[1])) {
          return fail(n, "bad vector destination");
        }
        if (!address(ops[1], n, constants, &ins->src[0], &ins->target)) return false;
        if (ins->src[0].kind != Kind::kReg) return fail(n, "unsupported addressing '" + ops[1] + "'");
        return true;
      }
      case Op::kStGlobalU8:
      case Op::kStGlobalU32:
        // A store lists its address first. The base still goes to src[0], as for loads, and the
        // stored value to src[1], so the interpreter computes both kinds of address the same way.
        if (!need(2) || !operand(ops[1], n, &ins->src[1])) return false;
        if (!address(ops[0], n, constants, &ins->src[0], &ins->target)) return false;
        if (ins->src[0].kind != Kind::kReg) return fail(n, "unsupported addressing '" + ops[0] + "'");
        return true;
      case Op::kTex2D: {
        // tex.2d.v4.u32.f32 {d0, d1, d2, d3}, [object, {u, v}];
        if (!need(2)) return false;
        const std::string& v = ops[0];
        if (v.size() < 2 || v.front() != '{' || v.back() != '}') return fail(n, "bad texture destination");
        const auto d = split_operands(v.substr(1, v.size() - 2));
        if (d.size() != 4) return fail(n, "bad texture destination");
        for (int j = 0; j < 4; ++j)
          if (!operand(d[j], n, &ins->dst[j])) return false;
        const std::string& a = ops[1];
        if (a.size() < 2 || a.front() != '[' || a.back() != ']') return fail(n, "bad texture address");
        // The coordinate pair keeps its braces in this split, so "[%rd1, {%f1, %f2}]" gives two
        // parts, and the pair is split in a second step. The sources end up as object, u, v.
        const auto parts = split_operands(a.substr(1, a.size() - 2));
        if (parts.size() != 2 || parts[1].size() < 2 || parts[1].front() != '{') return fail(n, "bad texture address");
        const auto uv = split_operands(parts[1].substr(1, parts[1].size() - 2));
        if (uv.size() != 2) return fail(n, "bad texture coordinates");
        return operand(parts[0], n, &ins->src[0]) && operand(uv[0], n, &ins->src[1]) && operand(uv[1], n, &ins->src[2]);
      }
      default: break;
    }
    // dst, sources...
    if (ops.empty()) return fail(n, "missing operands");
    if (!operand(ops[0], n, &ins->dst[0])) return false;
    if (ins->dst[0].kind != Kind::kReg) return fail(n, "destination is not a register");
    // Checked before the loop writes to src, which has room for four. The exact count for the
    // operation is tested afterwards.
    if (ops.size() - 1 > 4) return fail(n, "too many operands");
    for (std::size_t j = 1; j < ops.size(); ++j)
      if (!operand(ops[j], n, &ins->src[j - 1])) return false;
    // Two sources is the default; an operation with another number has to be listed below, or its
    // lines are refused with a wrong count.
    std::size_t sources = 2;
    switch (ins->op) {
      case Op::kMadLoS32:
      case Op::kMadLoS64:
      case Op::kFmaF32:
      case Op::kSelpB32:
      case Op::kSelpB64: sources = 3; break;
      case Op::kBfiB32: sources = 4; break;
      case Op::kNegF32:
      case Op::kNegS32:
      case Op::kAbsS32:
      case Op::kAbsS64:
      case Op::kNotB32:
      case Op::kNotB64:
      case Op::kNotPred:
      case Op::kCvtF32S32:
      case Op::kCvtF32U32:
      case Op::kCvtRziS32F32:
      case Op::kCvtRziS32F64:
      case Op::kCvtS64S32:
      case Op::kCvtU64U32:
      case Op::kCvtU32U64:
      case Op::kCvtF64F32:
      case Op::kCvtF32F64:
      case Op::kCvtRmiF32F32:
      case Op::kCvtaGlobal:
      case Op::kMov32:
      case Op::kMov64:
      case Op::kMovPred: sources = 1; break;
      default: break;
    }
    return ops.size() == sources + 1 || fail(n, "expected " + std::to_string(sources + 1) + " operands");
  }

  std::string* error_;
  std::map<std::string, std::uint32_t> regs_;
  std::set<std::string> wide_;  // registers declared 64 bits wide
};

// --- Arithmetic with the PTX ISA's rules ---------------------------------------

float f32(std::uint64_t v) {
  float f;
  const std::uint32_t b = static_cast<std::uint32_t>(v);
  std::memcpy(&f, &b, 4);
  return f;
}
double f64(std::uint64_t v) {
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}
// The 32 bits are widened with zeros, matching how 32-bit results are kept in registers.
std::uint64_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
// Keeps the low 32 bits and clears the upper half, so -1 is stored as 0x00000000FFFFFFFF.
// Arithmetic is done in 64 bits first and wrapped here, which avoids signed overflow in 32 bits.
std::uint64_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }
// The inverse of u32: ignores the upper half and reads the rest as signed, so 0xFFFFFFFF gives -1.
std::int32_t s32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// min/max.f32: a NaN operand gives the other one; -0 orders below +0.
float min_f32(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  // Equal values can still differ in sign. For +0 and -0 this returns -0 in either order, which a
  // plain comparison would not ensure. If both operands are NaN, the first test has already
  // returned the second one.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
float max_f32(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// cvt.rzi.s32: toward zero, saturating; NaN gives 0.
template <class F>
std::int32_t to_s32_rz(F v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^31, because a float cannot hold 2147483647 exactly. Range tests must precede
  // the cast, whose result is undefined for values that do not fit; 3e9 gives 2147483647 and -2.9
  // gives -2.
  if (v >= static_cast<F>(2147483648.0)) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<F>(-2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Wrap and mirror exist only for normalised coordinates; with unnormalised
// ones the hardware clamps instead. Returns false for a border texel.
bool address_texel(long long i, std::size_t size, int mode, bool normalized, std::size_t* at) {
  // The size must be at least 1, since wrap and mirror divide by values derived from it. The
  // signed copy keeps the arithmetic right for negative indices.
  const long long n = static_cast<long long>(size);
  if (!normalized && (mode == 0 || mode == 2)) mode = 1;
  switch (mode) {
    case 0: {
      // The remainder keeps the sign of i, so for 4 texels index -1 gives -1 and is moved up to 3.
      const long long r = i % n;
      *at = static_cast<std::size_t>(r < 0 ? r + n : r);
      return true;
    }
    case 2: {
      // One period is the row followed by its reverse. For 4 texels, index 4 becomes 8 - 1 - 4 =
      // 3, and index -1 becomes 7 and then 0, so the edge texel is repeated.
      const long long period = 2 * n;
      long long r = i % period;
      if (r < 0) r += period;
      *at = static_cast<std::size_t>(r < n ? r : period - 1 - r);
      return true;
    }
    case 3:
      if (i < 0 || i >= n) return false;
      *at = static_cast<std::size_t>(i);
      return true;
    // Clamp, and also the fallback for mode numbers not listed above.
    default: *at = static_cast<std::size_t>(i < 0 ? 0 : i >= n ? n - 1 : i); return true;
  }
}

// Point sampling: the texel whose cell holds the coordinate.
long long texel_index(float c, std::size_t size, bool normalized) {
  // A normalised 0.5 across 8 texels gives 4.0, hence texel 4. Flooring rather than truncating
  // sends -0.25 to texel -1, which the address mode then handles.
  const float x = normalized ? c * static_cast<float>(size) : c;
  if (std::isnan(x)) return 0;
  const double f = std::floor(static_cast<double>(x));
  // Infinite and huge coordinates are cut off at a magnitude that fits in a long long, because
  // converting a larger value would be undefined.
  if (f < -4.0e18) return static_cast<long long>(-4.0e18);
  if (f > 4.0e18) return static_cast<long long>(4.0e18);
  return static_cast<long long>(f);
}

// One tex.2d.v4.u32.f32 result. An integer read gives the bytes, missing
// channels 0 and a missing alpha 1; a normalised read gives the same as
// floats (byte / 255, alpha 1.0), which the .u32 destination holds as bits.
// A border texel is the border colour in both cases (its float bits for an
// integer read, which the driver only allows when the colour is zero).
void sample(const Texture& t, float u, float v, std::uint64_t out[4]) {
  std::size_t col = 0, row = 0;
  // Both axes are resolved before either result is tested; being outside on one axis in border
  // mode is enough for the border colour.
  const bool inX = address_texel(texel_index(u, t.width, t.normalizedCoordinates), t.width, t.addressMode[0],
                                 t.normalizedCoordinates, &col);
  const bool inY = address_texel(texel_index(v, t.height, t.normalizedCoordinates), t.height, t.addressMode[1],
                                 t.normalizedCoordinates, &row);
  if (!inX || !inY) {
    for (int j = 0; j < 4; ++j) out[j] = bits(t.borderColor[j]);
    return;
  }
  // Rows are pitch bytes apart and a texel takes one byte per channel. Row 2 and column 3 with a
  // pitch of 256 and 4 channels give 2 * 256 + 3 * 4 = 524.
  const unsigned char* texel = t.data + row * t.pitch + col * static_cast<std::size_t>(t.channels);
  for (int j = 0; j < 4; ++j) {
    if (j < t.channels) {
      out[j] = t.readAsInteger ? texel[j] : bits(static_cast<float>(texel[j]) / 255.0f);
    } else {
      // Missing channels are filled so that a one-channel byte of 51, read as normalised, gives
      // 0.2, 0, 0 and 1.
      const bool alpha = j == 3;
      out[j] = t.readAsInteger ? (alpha ? 1u : 0u) : bits(alpha ? 1.0f : 0.0f);
    }
  }
}

}  // namespace

// Returns null on failure, with the reason in *error if the caller passed one. A partly filled
// module is discarded, so callers see a complete one or none.
std::unique_ptr<Module> Module::parse(const std::string& text, std::string* error) {
  std::string local;
  std::string* err = error != nullptr ? error : &local;
  // Clearing is required, because Parser::fail() keeps a message that is already there.
  err->clear();
  auto m = std::unique_ptr<Module>(new Module());
  Parser p(err);
  if (!p.parse(text, m.get(), &m->kernels_, &m->symbols_, &m->constants_, &m->target_)) return nullptr;
  return m;
}

// The pointer refers to an element of this module, so it must not outlive the module. If a name
// occurs twice, the first kernel is returned.
const Kernel* Module::kernel(const std::string& name) const {
  for (const Kernel& k : kernels_)
    if (k.name == name) return &k;
  return nullptr;
}

// Leaves *offset and *size untouched when the name is unknown, so check the result first.
bool Module::constant(const std::string& name, std::size_t* offset, std::size_t* size) const {
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) return false;
  *offset = it->second.first;
  *size = it->second.second;
  return true;
}

// Runs threads one after another to completion, and leaves at the first fault with the global
// writes made so far still in place. The kernel must come from this module, since its constant
// offsets index this module's bank. `params` must hold kernel.paramBytes bytes in the layout
// parse_entry() computed. A zero dimension runs nothing and returns kNone.
Fault Module::run(const Kernel& kernel, Dim grid, Dim block, const unsigned char* params, Device& device,
                  std::string* where) const {
  // One extra slot keeps r[0] valid for a kernel without registers, because the loop below binds a
  // reference to slot 0 even for instructions with no destination. The registers are zeroed once
  // per launch, not per thread, so a kernel has to write a register before reading it.
  std::vector<std::uint64_t> r(kernel.registers + 1, 0);
  // Block and grid sizes stay fixed during the launch; the zeros are the thread and block indices
  // that the loops fill in.
  std::uint64_t special[12] = {0, 0, 0, block.x, block.y, block.z, 0, 0, 0, grid.x, grid.y, grid.z};
  const Instruction* code = kernel.code.data();
  const unsigned char* bank = constants_.data();

  auto get = [&](const Operand& o) -> std::uint64_t {
    switch (o.kind) {
      case Kind::kReg: return r[o.slot];
      case Kind::kImm: return o.value;
      case Kind::kSpecial: return special[o.slot];
      default: return 0;
    }
  };
  // Finds the name by searching the table for the Op. Where names share an Op, the first in
  // alphabetical order is reported, so a faulting ld.global.u32 appears as ld.f32; the PTX line
  // number identifies the real instruction.
  auto report = [&](const Instruction& ins, const char* what) {
    if (where != nullptr) {
      for (const auto& [name, op] : opcodes()) {
        if (op == ins.op) {
          *where = kernel.name + ": " + name + " (ptx line " + std::to_string(ins.line) + "): " + what;
          break;
        }
      }
    }
  };

  // x varies fastest, then y, then z, for threads within a block as for blocks within the grid.
  for (unsigned bz = 0; bz < grid.z; ++bz)
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx)
        for (unsigned tz = 0; tz < block.z; ++tz)
          for (unsigned ty = 0; ty < block.y; ++ty)
            for (unsigned tx = 0; tx < block.x; ++tx) {
              special[0] = tx, special[1] = ty, special[2] = tz;
              special[6] = bx, special[7] = by, special[8] = bz;
              std::size_t pc = 0;
              for (;;) {
                // The counter already points at the next instruction when this one executes, so a
                // branch simply overwrites it.
                const Instruction& ins = code[pc++];
                // Skips when the predicate's truth equals the negation flag: @%p1 with p1 false
                // gives false == false, and @!%p1 with p1 true gives true == true.
                if (ins.guard >= 0 && ((r[static_cast<std::size_t>(ins.guard)] != 0) == ins.guardNegated)) continue;
                // Sources are copied before the destination is written, so an instruction such as
                // add.s32 %r1, %r1, 1 may reuse its register.
                const std::uint64_t a = get(ins.src[0]);
                const std::uint64_t b = get(ins.src[1]);
                const std::uint64_t c = get(ins.src[2]);
                std::uint64_t& d = r[ins.dst[0].slot];
                switch (ins.op) {
                  // The sum is formed in 64 bits and then wrapped: 2147483647 + 1 gives
                  // 0x80000000, which reads back as -2147483648.
                  case Op::kAddS32: d = u32(s32(a) + static_cast<std::int64_t>(s32(b))); break;
                  case Op::kAddS64: d = a + b; break;
                  case Op::kAddF32: d = bits(f32(a) + f32(b)); break;
                  case Op::kAddF64: d = bits(f64(a) + f64(b)); break;
                  case Op::kSubS32: d = u32(static_cast<std::int64_t>(s32(a)) - s32(b)); break;
                  case Op::kSubS64: d = a - b; break;
                  case Op::kSubF32: d = bits(f32(a) - f32(b)); break;
                  case Op::kSubF64: d = bits(f64(a) - f64(b)); break;
                  case Op::kMulLoS32:
                    // The low half of a product is the same for signed and unsigned factors, and
                    // unsigned multiplication wraps without undefined behaviour.
                    d = u32(static_cast<std::int64_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b)));
                    break;
                  case Op::kMulLoS64: d = a * b; break;
                  case Op::kMulWideS32:
                    d = static_cast<std::uint64_t>(static_cast<std::int64_t>(s32(a)) * s32(b));
                    break;
                  case Op::kMulWideU32:
                    d = static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) * static_cast<std::uint32_t>(b);
                    break;
                  case Op::kMulWideU16:
                    // Without the first cast both factors would be promoted to int, and 65535 *
                    // 65535 = 4294836225 does not fit in one.
                    d = static_cast<std::uint32_t>(static_cast<std::uint16_t>(a)) * static_cast<std::uint16_t>(b);
                    break;
                  case Op::kMulF32: d = bits(f32(a) * f32(b)); break;
                  case Op::kMulF64: d = bits(f64(a) * f64(b)); break;
                  case Op::kMadLoS32:
                    d = u32(static_cast<std::int64_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b) +
                                                      static_cast<std::uint32_t>(c)));
                    break;
                  case Op::kMadLoS64: d = a * b + c; break;
                  case Op::kBfiB32: {
                    // The low `len` bits of a replace bits [pos, pos + len) of b.
                    const std::uint32_t pos = static_cast<std::uint32_t>(c) & 0xFF;
                    // The fourth source is fetched here because the loop loads just three in
                    // advance.
                    const std::uint32_t len = static_cast<std::uint32_t>(get(ins.src[3])) & 0xFF;
                    std::uint32_t f = static_cast<std::uint32_t>(b);
                    // Bits that would land past bit 31 are dropped. With a = 5, b = 0xFF00,
                    // position 4 and length 3, the result is 0xFF50.
                    for (std::uint32_t i = 0; i < len && pos + i < 32; ++i)
                      f = (f & ~(1u << (pos + i))) | (((static_cast<std::uint32_t>(a) >> i) & 1u) << (pos + i));
                    d = f;
                    break;
                  }
                  case Op::kFmaF32: d = bits(fused(f32(a), f32(b), f32(c))); break;
                  case Op::kDivF32: d = bits(f32(a) / f32(b)); break;
                  case Op::kMinS32: d = u32(s32(a) < s32(b) ? s32(a) : s32(b)); break;
                  case Op::kMinU32:
                    d = static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b) ? static_cast<std::uint32_t>(a)
                                                                                      : static_cast<std::uint32_t>(b);
                    break;
                  case Op::kMinF32: d = bits(min_f32(f32(a), f32(b))); break;
                  case Op::kMaxS32: d = u32(s32(a) > s32(b) ? s32(a) : s32(b)); break;
                  case Op::kMaxF32: d = bits(max_f32(f32(a), f32(b))); break;
                  // Flipping the sign bit also turns 0.0 into -0.0 and leaves the rest of a NaN
                  // unchanged.
                  case Op::kNegF32: d = static_cast<std::uint32_t>(a) ^ 0x80000000u; break;
                  case Op::kNegS32: d = u32(-static_cast<std::int64_t>(s32(a))); break;
                  // The smallest value has no positive counterpart in 32 bits and is returned as
                  // it is, which avoids an overflowing negation. The 64-bit form below does the
                  // same.
                  case Op::kAbsS32: d = u32(s32(a) == INT32_MIN ? INT32_MIN : (s32(a) < 0 ? -s32(a) : s32(a))); break;
                  case Op::kAbsS64: {
                    const auto v = static_cast<std::int64_t>(a);
                    d = v == INT64_MIN ? a : static_cast<std::uint64_t>(v < 0 ? -v : v);
                    break;
                  }
                  case Op::kAndB32: d = static_cast<std::uint32_t>(a & b); break;
                  case Op::kAndPred: d = (a != 0) && (b != 0); break;
                  case Op::kOrB32: d = static_cast<std::uint32_t>(a | b); break;
                  case Op::kOrB64: d = a | b; break;
                  case Op::kOrPred: d = (a != 0) || (b != 0); break;
                  case Op::kXorB16: d = static_cast<std::uint16_t>(a ^ b); break;
                  case Op::kNotB32: d = static_cast<std::uint32_t>(~a); break;
                  case Op::kNotB64: d = ~a; break;
                  case Op::kNotPred: d = a == 0; break;
                  // Shift amounts are unsigned; past the width a shift gives 0
                  // (or the sign for an arithmetic right shift).
                  case Op::kShlB32:
                    // The amount is tested first, because shifting by the full width or more is
                    // undefined in C++, while PTX defines the result.
                    d = static_cast<std::uint32_t>(b) >= 32
                            ? 0
                            : static_cast<std::uint32_t>(static_cast<std::uint32_t>(a)
                                                         << static_cast<std::uint32_t>(b));
                    break;
                  case Op::kShlB64:
                    d = static_cast<std::uint32_t>(b) >= 64 ? 0 : a << static_cast<std::uint32_t>(b);
                    break;
                  case Op::kShrU32:
                    d = static_cast<std::uint32_t>(b) >= 32
                            ? 0
                            : static_cast<std::uint32_t>(a) >> static_cast<std::uint32_t>(b);
                    break;
                  case Op::kShrU64:
                    d = static_cast<std::uint32_t>(b) >= 64 ? 0 : a >> static_cast<std::uint32_t>(b);
                    break;
                  case Op::kShrS32:
                    // An amount of 31 already fills the result with copies of the sign, so larger
                    // amounts are reduced to it: -8 shifted by 40 gives -1.
                    d = u32(s32(a) >> (static_cast<std::uint32_t>(b) >= 32 ? 31 : static_cast<std::uint32_t>(b)));
                    break;
                  case Op::kShrS64:
                    d = static_cast<std::uint64_t>(
                        static_cast<std::int64_t>(a) >>
                        (static_cast<std::uint32_t>(b) >= 64 ? 63 : static_cast<std::uint32_t>(b)));
                    break;
                  case Op::kCvtF32S32: d = bits(static_cast<float>(s32(a))); break;
                  case Op::kCvtF32U32: d = bits(static_cast<float>(static_cast<std::uint32_t>(a))); break;
                  case Op::kCvtRziS32F32: d = u32(to_s32_rz(f32(a))); break;
                  case Op::kCvtRziS32F64: d = u32(to_s32_rz(f64(a))); break;
                  // Sign-extends, so 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF; the unsigned widening
                  // below clears the upper half instead.
                  case Op::kCvtS64S32: d = static_cast<std::uint64_t>(static_cast<std::int64_t>(s32(a))); break;
                  case Op::kCvtU64U32: d = static_cast<std::uint32_t>(a); break;
                  case Op::kCvtU32U64: d = static_cast<std::uint32_t>(a); break;
                  case Op::kCvtF64F32: d = bits(static_cast<double>(f32(a))); break;
                  case Op::kCvtF32F64: d = bits(static_cast<float>(f64(a))); break;
                  case Op::kCvtRmiF32F32: d = bits(std::floor(f32(a))); break;
                  case Op::kCvtaGlobal: d = a; break;  // device memory is one flat space here
                  case Op::kMov32: d = static_cast<std::uint32_t>(a); break;
                  case Op::kMov64: d = a; break;
                  case Op::kMovPred: d = a != 0; break;  // an immediate: 0 false, any other true
                  case Op::kLdParam32: {
                    std::uint32_t v = 0;
                    // The limit is the kernel's own parameter size, so an offset such as [param+8]
                    // past the end faults before the buffer is read. The comma expression records
                    // the place first and then returns the fault.
                    if (ins.target + 4 > kernel.paramBytes)
                      return report(ins, "parameter out of range"), Fault::kIllegalAddress;
                    std::memcpy(&v, params + ins.target, 4);
                    d = v;
                    break;
                  }
                  case Op::kLdParam64:
                    if (ins.target + 8 > kernel.paramBytes)
                      return report(ins, "parameter out of range"), Fault::kIllegalAddress;
                    std::memcpy(&d, params + ins.target, 8);
                    break;
                  case Op::kLdConst32: {
                    std::uint32_t v = 0;
                    std::memcpy(&v, bank + ins.target, 4);
                    d = v;
                    break;
                  }
                  case Op::kLdConst64: std::memcpy(&d, bank + ins.target, 8); break;
                  case Op::kLdGlobalU64:
                  case Op::kLdGlobalV2U32: {
                    // Eight bytes, naturally aligned like every access.
                    const std::uint64_t address = a + ins.target;
                    // Alignment is tested before the range, so an address that fails both is
                    // reported as misaligned. The offset has already been added, so it is the
                    // final address that counts.
                    if ((address & 7) != 0) return report(ins, "misaligned address"), Fault::kMisalignedAddress;
                    if (!device.global(address, 8))
                      return report(ins, "address outside device memory"), Fault::kIllegalAddress;
                    std::uint64_t v;
                    // Register values are used directly as host addresses, so the range check
                    // above has to come before this copy.
                    std::memcpy(&v, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), 8);
                    if (ins.op == Op::kLdGlobalU64) {
                      d = v;
                    } else {
                      r[ins.dst[0].slot] = static_cast<std::uint32_t>(v);  // the lower address, little-endian
                      r[ins.dst[1].slot] = static_cast<std::uint32_t>(v >> 32);
                    }
                    break;
                  }
                  case Op::kLdGlobalU8:
                  case Op::kLdGlobalU32:
                  case Op::kLdGlobalS32Wide:
                  case Op::kStGlobalU8:
                  case Op::kStGlobalU32: {
                    const bool word =
                        ins.op == Op::kLdGlobalU32 || ins.op == Op::kLdGlobalS32Wide || ins.op == Op::kStGlobalU32;
                    const std::uint64_t address = a + ins.target;
                    // Byte accesses have no alignment requirement; words need the two low address
                    // bits clear.
                    const std::size_t n = word ? 4 : 1;
                    if (word && (address & 3) != 0) return report(ins, "misaligned address"), Fault::kMisalignedAddress;
                    if (!device.global(address, n))
                      return report(ins, "address outside device memory"), Fault::kIllegalAddress;
                    auto* p = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(address));
                    if (ins.op == Op::kLdGlobalU8) {
                      // Zero-extends the byte, replacing the whole 64-bit slot.
                      d = *p;
                    } else if (ins.op == Op::kLdGlobalU32) {
                      std::uint32_t v;
                      std::memcpy(&v, p, 4);
                      d = v;
                    } else if (ins.op == Op::kLdGlobalS32Wide) {
                      // Read as signed so that widening repeats the sign bit, which is what sets
                      // this load apart from the u32 one.
                      std::int32_t v;
                      std::memcpy(&v, p, 4);
                      d = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
                    } else if (ins.op == Op::kStGlobalU8) {
                      *p = static_cast<unsigned char>(b);
                    } else {
                      // Takes the low half of the register, so four bytes are written whatever its
                      // upper half holds.
                      const auto v = static_cast<std::uint32_t>(b);
                      std::memcpy(p, &v, 4);
                    }
                    break;
                  }
                  // Comparing the low 32 bits serves the signed and the untyped form alike.
                  // Predicates are stored as 0 or 1 in an ordinary slot.
                  case Op::kSetpEqS32: d = static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b); break;
                  case Op::kSetpNeS32: d = static_cast<std::uint32_t>(a) != static_cast<std::uint32_t>(b); break;
                  case Op::kSetpLtS32: d = s32(a) < s32(b); break;
                  case Op::kSetpLeS32: d = s32(a) <= s32(b); break;
                  case Op::kSetpGtS32: d = s32(a) > s32(b); break;
                  case Op::kSetpGeS32: d = s32(a) >= s32(b); break;
                  case Op::kSetpLtU32: d = static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b); break;
                  case Op::kSetpLeU32: d = static_cast<std::uint32_t>(a) <= static_cast<std::uint32_t>(b); break;
                  case Op::kSetpGeU32: d = static_cast<std::uint32_t>(a) >= static_cast<std::uint32_t>(b); break;
                  case Op::kSetpLtS64: d = static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b); break;
                  case Op::kSetpLeS64: d = static_cast<std::int64_t>(a) <= static_cast<std::int64_t>(b); break;
                  case Op::kSetpGeS64: d = static_cast<std::int64_t>(a) >= static_cast<std::int64_t>(b); break;
                  case Op::kSetpNeS64: d = a != b; break;
                  // The predicate is the third source: true selects the first operand, false the
                  // second.
                  case Op::kSelpB32: d = c != 0 ? static_cast<std::uint32_t>(a) : static_cast<std::uint32_t>(b); break;
                  case Op::kSelpB64: d = c != 0 ? a : b; break;
                  case Op::kBra: pc = ins.target; break;
                  // A plain break would leave just the switch, so the jump is needed to end this
                  // thread's instruction loop.
                  case Op::kRet: goto next_thread;
                  case Op::kTex2D: {
                    // The first source is the texture object's handle, looked up on each fetch, so
                    // an unknown handle ends the run with a fault instead of being dereferenced.
                    const Texture* t = device.texture(a);
                    if (t == nullptr) return report(ins, "not a live texture object"), Fault::kInvalidTexture;
                    std::uint64_t out[4];
                    sample(*t, f32(b), f32(c), out);
                    // The four results go to separate registers, in channel order.
                    for (int j = 0; j < 4; ++j) r[ins.dst[j].slot] = out[j];
                    break;
                  }
                }
              }
            // Reached by ret; the innermost loop then moves on to the next thread, which starts
            // again at instruction 0.
            next_thread:;
            }
  return Fault::kNone;
}

}  // namespace ksim::ptx
