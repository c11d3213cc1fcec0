// Text helpers for the two text forms of generated records.
//
// Every generated record has a compact form (`String`, what "%v" prints) and a source-like form
// (`SourceString`, what "%#v" prints). The templates that put fields together live in the
// generated code; the value texts that need care live here, once:
//
//   value kind            compact form ("%v")            source-like form ("%#v")
//   bool                  "true" / "false"               same
//   int32, int64          decimal                        same
//   uint32, uint64        decimal                        FormatHex: "0x0", "0xff"
//   double                FormatDouble                   FormatDouble
//   string                the bytes unchanged            QuoteString (Go-style double quotes)
//   bytes                 BytesString: "[1 255]", "[]"   BytesSourceString: "[]byte{0x1, 0xff}",
//                                                        "[]byte{}", "[]byte(nil)"
//
// Nested records of another package are qualified in the compact form: a generated holder passes
// the qualifier to the nested record's String ("uuidpb."); the well-known types qualify the first
// occurrence of their type name (ReplaceFirst, in types::QualifiedString). The well-known
// `Timestamp` record prints its compact form through TimestampString.
//
// The UTF-8 decoder behind the quoted form is also the one the data source reads setting texts
// with (DecodeUTF8, DecodeLastUTF8).
//
// All functions are pure, never fail and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/message.h"

namespace ovrt {

// ---- numbers ------------------------------------------------------------------------------------

// A double in both text forms: the shortest digits that read back as the same value. With x the
// decimal exponent of d1.d2...dn x 10^x, exponent form when x < -4 or x >= 6 ("1e+06",
// "1.234567e+06", "1e-05", "1e+100": sign and at least two exponent digits), plain notation
// otherwise ("0", "1.5", "123456.5", "0.0001"). "-0" for negative zero, "NaN", "+Inf", "-Inf".
std::string FormatDouble(double v);

// An unsigned integer in the source-like form: "0x" and lower-case hex without leading zeros.
// 0 gives "0x0", 255 gives "0xff".
std::string FormatHex(uint64_t v);

// Decimal texts (both forms), for symmetry with FormatHex.
inline std::string FormatInt(int64_t v) { return std::to_string(v); }
inline std::string FormatUint(uint64_t v) { return std::to_string(v); }
inline std::string FormatBool(bool v) { return v ? "true" : "false"; }

// ---- strings ------------------------------------------------------------------------------------

// A string in the source-like form, read as UTF-8 and double-quoted: `"` and `\` get a backslash;
// \a \b \f \n \r \t \v; other characters below U+0020 and U+007F as \xNN; every byte that is not
// part of valid UTF-8 as \xNN; other non-printable characters (see IsPrint) as \uXXXX, or
// \UXXXXXXXX above U+FFFF; everything else unchanged. Lower-case hex digits throughout.
std::string QuoteString(std::string_view s);

// True for the printable characters: Unicode categories L, M, N, P, S, and the ASCII space
// U+0020. Surrogates, unassigned code points and values above U+10FFFF are not printable.
bool IsPrint(char32_t c);

// One character read from UTF-8: its code point and its length in bytes. A length of 0 means that
// the bytes are not a valid character: a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate or a value above U+10FFFF.
struct UTF8Char {
  char32_t code = 0;
  size_t len = 0;
};

// The character that `s` starts with (length 0 for an empty `s`).
UTF8Char DecodeUTF8(std::string_view s);

// Whether byte `b` starts no character whatever follows it, so that DecodeUTF8 gives length 0 for
// any text it starts: a continuation byte, a lead byte of an overlong form or of one past U+10FFFF.
// A quick test before DecodeUTF8 on runs of such bytes.
inline bool StartsNoUTF8Char(unsigned char b) { return (b >= 0x80 && b <= 0xC1) || b >= 0xF5; }

// The character that `s` ends with: length 0 unless the last byte ends a valid character that
// starts no more than four bytes before the end.
UTF8Char DecodeLastUTF8(std::string_view s);

// Writes the UTF-8 form of `code` (a scalar value: not a surrogate, at most U+10FFFF) to `out`,
// which has room for four bytes: its length.
size_t EncodeUTF8(char32_t code, char* out);

// `text` with the first occurrence of `from` replaced by `to` (unchanged when there is none).
// This is the qualification of a nested record of another package in the compact form:
// ReplaceFirst(nested.String(), "UUID", "uuidpb.UUID").
std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to);

// ---- bytes --------------------------------------------------------------------------------------

// Compact form of a byte list: "[", the bytes in decimal separated by one space, "]". Absent and
// empty both give "[]".
std::string BytesString(std::span<const uint8_t> b);
inline std::string BytesString(const Bytes& b) { return BytesString(std::span<const uint8_t>(b)); }
inline std::string BytesString(const std::optional<Bytes>& b) {
  return b ? BytesString(std::span<const uint8_t>(*b)) : std::string("[]");
}

// Source-like form of a byte list: "[]byte{0x1, 0xff}"; a present empty list gives "[]byte{}",
// an absent one "[]byte(nil)".
std::string BytesSourceString(std::span<const uint8_t> b);  // a present list
inline std::string BytesSourceString(const Bytes& b) {
  return BytesSourceString(std::span<const uint8_t>(b));
}
inline std::string BytesSourceString(const std::optional<Bytes>& b) {
  return b ? BytesSourceString(std::span<const uint8_t>(*b)) : std::string("[]byte(nil)");
}

// ---- well-known Timestamp -----------------------------------------------------------------------

// Valid range of a Timestamp: 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z, nanos in [0, 1e9).
inline constexpr int64_t kTimestampMinSeconds = -62135596800;
inline constexpr int64_t kTimestampMaxSeconds = 253402300799;

// The validation of a present Timestamp: null when valid; otherwise an error whose text is
// "timestamp: %#v before 0001-01-01", "timestamp: %#v after 10000-01-01" or
// "timestamp: %#v: nanos not in range [0, 1e9)", with the record's source-like text in place of
// %#v. `source_text` is called only for an invalid record.
Error ValidateTimestamp(int64_t seconds, int32_t nanos,
                        const std::function<std::string()>& source_text);

// The validation text of an absent Timestamp: "timestamp: nil Timestamp".
inline constexpr std::string_view kTimestampNilText = "timestamp: nil Timestamp";

// RFC 3339 text of a valid instant in UTC: "1970-01-01T00:00:01.5Z" (fraction with trailing
// zeros removed, none when zero). Only meaningful for a valid record (see ValidateTimestamp).
std::string FormatRFC3339(int64_t seconds, int32_t nanos);

// The compact text of a Timestamp record: its RFC 3339 text when valid, otherwise "(", the
// validation message and ")". A null record (present == false) gives
// "(timestamp: nil Timestamp)". The generated code of a holding record then qualifies it with
// ReplaceFirst(text, "Timestamp", "types.Timestamp").
std::string TimestampString(bool present, int64_t seconds, int32_t nanos,
                            const std::function<std::string()>& source_text);

}  // namespace ovrt
