/*
 * Decides whether an answer goes out gzip-compressed and builds the gzip bytes. Text is deflated
 * into raw pieces that carry their own checksum and length, and gzip_of_pieces joins them under
 * one header and trailer without seeing the text again. encode_for_client compresses an answer's
 * own body for the one request, while KeptBody compresses its text once and shares the outcome
 * between answers. Where compression fails, both send the plain body.
 */
#include "http/content_encoding.hpp"

#include "util/text.hpp"

#include <zlib.h>

#include <array>
#include <optional>
#include <vector>

namespace castellavor {
namespace {

// Yields one piece more than there are separators, so an empty text gives one empty piece. The
// pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t at; (at = text.find(separator)) != std::string_view::npos; text.remove_prefix(at + 1))
        pieces.push_back(text.substr(0, at));
    pieces.push_back(text);
    return pieces;
}

bool equals_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// The quality of one Accept-Encoding element ("gzip;q=0.5"): 1 without a q parameter.
bool quality_above_zero(std::string_view parameters) {
    for (std::string_view parameter : split_at(parameters, ';')) {
        parameter = trim(parameter);
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
        const std::string_view value = trim(parameter.substr(2));
        // A quality is at most three decimals after "0." or "1."; any digit but 0 makes it positive.
        return value.find_first_of("123456789") != std::string_view::npos;
    }
    return true;
}

bool has_response_header(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (equals_ascii_case(key, name)) return true;
    return false;
}

// Shifting writes the low byte first whatever the machine's byte order, as the gzip trailer needs:
// 0x04030201 becomes 01 02 03 04.
void append_le32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

}  // namespace

bool accepts_gzip(const HttpRequest& request) {
    const std::string* header = find_header(request.headers, "Accept-Encoding");
    if (!header) return false;
    // Empty means gzip was not named, which differs from named and refused: "gzip;q=0, *" gives
    // false although the star would accept it, while "br, *;q=0.5" falls back to the star and
    // gives true.
    std::optional<bool> gzip;
    bool any = false;
    for (const std::string_view element : split_at(*header, ',')) {
        const std::size_t semicolon = element.find(';');
        const std::string_view coding = trim(element.substr(0, semicolon));
        const std::string_view parameters = semicolon == std::string_view::npos ? "" : element.substr(semicolon + 1);
        if (equals_ascii_case(coding, "gzip") || equals_ascii_case(coding, "x-gzip"))
            gzip = gzip.value_or(false) || quality_above_zero(parameters);
        else if (coding == "*")
            any = quality_above_zero(parameters);
    }
    return gzip.value_or(any);
}

bool compressible_answer(std::string_view content_type, std::size_t size) {
    if (size < kGzipMinimumBytes) return false;
    // Parameters are dropped before comparing, so "application/json; charset=utf-8" still matches
    // its type.
    const std::string type = to_lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
    return type.starts_with("text/") || type == "application/json" || type == "application/javascript" ||
           type == "image/svg+xml" || type.ends_with("+json") || type.ends_with("+xml");
}

Result<DeflatedPiece> deflate_piece(std::string_view text, bool last, int level) {
    // One call with room for the worst case; answers stay far below what one call takes.
    if (text.size() > (1u << 30)) return fail("failed to compress: the text is larger than 1 GiB");
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream stream{};
    // Raw deflate (negative window bits): the gzip header and trailer are written around the pieces.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("failed to compress: out of memory");
    DeflatedPiece piece;
    // Taken over the plain text, not the deflated bytes, because that is what the gzip trailer
    // checks.
    piece.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
    piece.length = text.size();
    // The bound covers a finished stream; a sync flush adds an empty stored block of 5 bytes.
    piece.deflated.resize(deflateBound(&stream, static_cast<uLong>(text.size())) + 16);
    // The cast is needed for the type of next_in; deflate reads the input and does not write to
    // it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(piece.deflated.data());
    stream.avail_out = static_cast<uInt>(piece.deflated.size());
    // A sync flush ends the piece on a byte boundary without closing the stream.
    const int code = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A finished stream must report Z_STREAM_END. After a sync flush, a completely filled output
    // buffer could mean that more is pending, so some room must be left over for the piece to
    // count as whole.
    const bool complete = last ? code == Z_STREAM_END : code == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
    piece.deflated.resize(piece.deflated.size() - stream.avail_out);
    // Runs before the check so that a failed piece frees its zlib state too. After a sync flush it
    // reports an error because the stream was never finished, which is expected and ignored.
    deflateEnd(&stream);
    if (!complete) return fail("failed to compress");
    return piece;
}

// The pieces must come in text order, with the last one made with last set and the others without:
// a finished piece in the middle would end the deflate stream there, and a decoder would take what
// follows for the trailer.
std::string gzip_of_pieces(std::initializer_list<const DeflatedPiece*> pieces) {
    // Magic, deflate, no flags, no time, no extra flags, an unknown operating system.
    static constexpr std::array<unsigned char, 10> kHeader{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
    // The 8 bytes are the trailer: four of checksum and four of length.
    std::size_t size = kHeader.size() + 8;
    for (const DeflatedPiece* piece : pieces) size += piece->deflated.size();
    std::string gzip;
    gzip.reserve(size);
    gzip.append(reinterpret_cast<const char*>(kHeader.data()), kHeader.size());
    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t length = 0;
    for (const DeflatedPiece* piece : pieces) {
        gzip += piece->deflated;
        // Gives the checksum of the joined text from the two checksums and the length of the
        // second part, so the order of the pieces matters here as well.
        crc = crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->length));
        length += piece->length;
    }
    append_le32(gzip, static_cast<std::uint32_t>(crc));
    append_le32(gzip, static_cast<std::uint32_t>(length));  // the length modulo 2^32, as gzip keeps it
    return gzip;
}

Result<std::string> gzip_compress(std::string_view text, int level) {
    auto piece = deflate_piece(text, true, level);
    if (!piece) return fail(piece.error());
    return gzip_of_pieces({&*piece});
}

void mark_gzip_encoded(HttpResponse& response) {
    response.headers.emplace_back("Content-Encoding", "gzip");
    // Tells caches that the answer depends on the request's Accept-Encoding, so a gzip copy is not
    // served to a client that cannot read it.
    response.headers.emplace_back("Vary", "Accept-Encoding");
}

// An answer with a shared body passes through untouched: KeptBody::answer has already made the
// choice for those it builds.
HttpResponse encode_for_client(const HttpRequest& request, HttpResponse response) {
    if (response.shared_body || has_response_header(response, "Content-Encoding") ||
        !compressible_answer(response.content_type, response.body.size()))
        return response;
    if (!accepts_gzip(request)) return response;
    // Compressing can fail only for want of memory; the plain answer then goes out.
    if (auto compressed = gzip_compress(response.body, kPerRequestDeflateLevel)) {
        response.body = std::move(*compressed);
        mark_gzip_encoded(response);
    }
    return response;
}

HttpResponse KeptBody::answer(std::string content_type, bool gzip_accepted) const {
    HttpResponse response;
    response.shared_body = plain_;
    // Worked out before content_type is moved from on the next line.
    const bool compress = gzip_accepted && compressible_answer(content_type, plain_->size());
    response.content_type = std::move(content_type);
    if (!compress) return response;
    // Concurrent first callers wait here for one compression, and later ones reuse it. If
    // gzip_compress returns a failure the call still counts as done, so gzip_ stays null and later
    // answers go out plain without another try.
    std::call_once(gzip_made_, [this] {
        if (auto compressed = gzip_compress(*plain_)) gzip_ = std::make_shared<const std::string>(std::move(*compressed));
    });
    if (gzip_) {
        response.shared_body = gzip_;
        mark_gzip_encoded(response);
    }
    return response;
}

}  // namespace castellavor
