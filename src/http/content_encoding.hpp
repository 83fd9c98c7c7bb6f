#pragma once

#include "http/http_message.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace castellavor {

// Answers from this size on go gzip-compressed to a client that accepts it; smaller ones gain
// too little for the work.
inline constexpr std::size_t kGzipMinimumBytes = 4096;

// Whether the request's Accept-Encoding allows gzip: "gzip" or "x-gzip", else "*", with a
// quality above 0.
bool accepts_gzip(const HttpRequest& request);

// Whether an answer of this content type and size is worth compressing (text, JSON, scripts, SVG).
bool compressible_answer(std::string_view content_type, std::size_t size);

// A piece of text compressed on its own as raw deflate blocks that end on a byte boundary, so
// pieces compressed apart can be joined into one gzip stream without compressing them again.
struct DeflatedPiece {
    std::string deflated;
    std::uint32_t crc = 0;  // CRC-32 of the text
    std::uint64_t length = 0;
};

// Kept answers are compressed once, so they take the smaller form; an answer made per request
// takes the quick one, whose work is paid on every request.
inline constexpr int kKeptDeflateLevel = 6;
inline constexpr int kPerRequestDeflateLevel = 1;

// `last` closes the deflate stream: only the final piece of a stream is made so.
Result<DeflatedPiece> deflate_piece(std::string_view text, bool last, int level = kKeptDeflateLevel);

// One gzip member holding the pieces' texts in order; the last piece must have been made `last`.
std::string gzip_of_pieces(std::initializer_list<const DeflatedPiece*> pieces);

Result<std::string> gzip_compress(std::string_view text, int level = kKeptDeflateLevel);

// The headers of an answer's gzip form: its coding, and that the form depends on the request's
// Accept-Encoding. A client that does not ask gets the answer's bytes and headers unchanged (every
// answer is no-store, so no cache keeps the plain form in place of the other).
void mark_gzip_encoded(HttpResponse& response);

// An answer made per request, as it goes to this client: compressed when the client accepts gzip
// and the answer is large and compressible. Kept answers (a shared body) and answers that carry a
// Content-Encoding already are left alone: those bring their own gzip form.
HttpResponse encode_for_client(const HttpRequest& request, HttpResponse response);

// A kept answer's body, with its gzip form made the first time a client asks for it and kept
// beside it from then on.
class KeptBody {
public:
    explicit KeptBody(std::shared_ptr<const std::string> plain) : plain_(std::move(plain)) {}

    // A 200 answer of this content type, in the form this client gets.
    HttpResponse answer(std::string content_type, bool gzip_accepted) const;

private:
    std::shared_ptr<const std::string> plain_;
    mutable std::once_flag gzip_made_;
    mutable std::shared_ptr<const std::string> gzip_;  // stays empty when compressing failed
};

}  // namespace castellavor
