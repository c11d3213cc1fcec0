// The JOSE structure of a JWE: its compact and JSON serialisations read into their parts, its
// headers, and the checks of each recipient's headers made before anything is decrypted. Internal
// to ovapi/utils.
//
// Every JSON text is read by the run time's JSON reader (runtime/json.h), strictly: well-formed
// UTF-8 and whole surrogate pairs, finite numbers, no member name given twice in any object at any
// depth. What reading keeps is asked of the room the caller passes (null for none) before it is
// taken: the reader's stack and the names of its open objects, the headers' members and the
// recipients as views of the text, the decoded protected header, the values of header names
// written with escapes, and copies of base64url members written with escapes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ovapi/utils/jwe_crypto.h"
#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/room.h"
#include "runtime/wire.h"

namespace ovapi::utils::jwe {

using ovrt::wire::Held;

// The largest header, protected (as encoded) or not (as written): a real one is under 200 bytes.
inline constexpr size_t kMaxHeaderBytes = size_t{16} << 10;

// The most recipients a JWE may list. The cloud encrypts each batch to the one key the query sent,
// so a real batch has one recipient, and a handful is generous. Each recipient that names our key
// management algorithm costs an RSA private operation and a pass of GCM over the whole ciphertext
// (about 3 ms with a 4096-bit key, more for a large batch), so the bound is what keeps a batch's
// cost near that of one. It counts the recipients the document lists, not only those tried: a
// document past it is refused while it is read, before any header is checked or anything is
// decoded, and the recipients tried are never more than those listed.
inline constexpr size_t kMaxRecipients = 4;

// At most a few dozen bytes of `text`, for an error's text.
std::string Quoted(std::string_view text);

// The length that base64url text `s` decodes to, the whole text checked first; false when it is
// not base64url.
bool B64Length(std::string_view s, size_t* len);

// Decodes base64url text into a list of its length, asked of the room first.
ovrt::Error DecodeHeld(std::string_view s, const char* what, Held<uint8_t>* out);

// A member of a header: its name's value (escapes resolved), the name as written, and its value's
// whole text as written.
struct Member {
  std::string_view name;
  ovrt::json::StringSpan written;
  std::string_view value;
};

// A header: its members in the order of their names, and the values of the names written with
// escapes (what `name` views for those).
struct Header {
  explicit Header(ovrt::Room* room) : members(room), names(room) {}
  Held<Member> members;
  Held<char> names;
};

// One recipient of the JWE: its per-recipient header as written (empty for none) and its
// encrypted key (base64url).
struct Recipient {
  std::string_view header;
  ovrt::json::StringSpan encryptedKey;
};

// The value of a string member, escapes resolved: a view of the text, or of `owned` (asked of its
// room) when it has escapes.
ovrt::Error Unescaped(ovrt::json::StringSpan s, Held<char>* owned, std::string_view* out);

// The parts of a JWE in either serialisation, still base64url-encoded; the views point into the
// input, into the decoded protected header or into the copies of escaped strings. Everything it
// keeps is asked of `room`.
struct Parsed {
  explicit Parsed(ovrt::Room* r)
      : room(r), protectedRaw(r), protectedHeader(r), shared(r), recipients(r), protectedOwned(r), aadOwned(r),
        ivOwned(r), ciphertextOwned(r), tagOwned(r) {}
  ovrt::Room* room;
  size_t textAt = 0;             // where the text read starts in the input (for an error's offsets)
  std::string_view protected64;  // the protected header as sent (part of the AAD)
  Held<uint8_t> protectedRaw;    // ... decoded
  Header protectedHeader;
  bool hasShared = false;
  Header shared;  // the shared unprotected header
  Held<Recipient> recipients;
  bool hasAAD = false;
  std::string_view aad64;
  std::string_view iv64, ciphertext64, tag64;
  Held<char> protectedOwned, aadOwned, ivOwned, ciphertextOwned, tagOwned;
};

// The parts of a JWE's compact serialisation (five base64url parts separated by dots) and of its
// JSON serialisation (general or flattened).
ovrt::Error ParseCompact(std::string_view text, Parsed* p);
ovrt::Error ParseJSON(std::string_view text, Parsed* p);

// Header names must be disjoint across the three headers (not only the ones read): a name found in
// both `a` and `b` is an error.
ovrt::Error Shared(const Header& a, const Header& b);

// The header checks of one recipient, made before anything is decrypted: *ours tells whether it
// uses the key management algorithm `keyAlg` (a name of at most 16 bytes), and *compressed is set
// when its content is. The protected and the shared header must have been found disjoint before.
ovrt::Error CheckRecipient(const Parsed& p, const Recipient& r, const std::string& keyAlg, bool* ours,
                           bool* compressed);

// What every recipient shares: the IV and the tag, decoded and checked.
struct Content {
  std::array<uint8_t, kIVBytes> iv{};
  std::array<uint8_t, kTagBytes> tag{};
};
ovrt::Error DecodeContent(const Parsed& p, Content* c);

}  // namespace ovapi::utils::jwe
