// What the TOML parser is given, made safe before it reads: nesting bounded, and non-ASCII text where the parser
// would ask its Unicode table about it refused or escaped. Only the TOML reader includes it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jov::core::toml_detail {

// Bounds the nesting that a text can build before it reaches the TOML parser, which recurses over nested tables
// (dotted keys and headers included) without a limit of its own. The estimate is conservative: it may count a
// level too many, never too few. Returns the byte offset where the limit is passed, or npos.
size_t find_excess_nesting(std::string_view s, size_t limit);

// The text the TOML parser is given. The parser asks a Unicode table whether a non-ASCII character is whitespace,
// and that table has holes (U+00A1..U+0499, U+2C8E..U+3087 and U+FB06..U+FEFE) where the answer is undefined
// behaviour. It asks about every character outside strings and comments, and inside a multi-line basic string
// about the character after a backslash and about the first one after a line-ending backslash. TOML allows
// non-ASCII text only inside strings and comments, so elsewhere such a character is refused here; after a
// backslash it is no valid escape and is refused too; after a line-ending backslash it is written as the
// equivalent \u escape, which the parser reads as the same character without asking.
struct ParserText {
  struct Rewrite {
    size_t original_begin, original_end;  // the character's bytes in the document
    size_t begin, end;                    // its escape in `text`
  };
  std::string text;
  std::vector<Rewrite> rewrites;

  // The document offset of an offset into `text`.
  size_t original_offset(size_t at) const {
    size_t shift = 0;
    for (const Rewrite& r : rewrites) {
      if (at < r.begin) break;
      if (at < r.end) return r.original_begin;
      shift = r.end - r.original_end;
    }
    return at - shift;
  }
};

struct UnsafeCharacter {
  std::string message;
  size_t at;
};

// Returns the refusal, or the rewritten text when the document needed one (nullopt: parse the document as is).
std::expected<std::optional<ParserText>, UnsafeCharacter> text_for_parser(std::string_view s);

}  // namespace jov::core::toml_detail
