#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The largest decoded image an upload may carry.
inline constexpr std::size_t kMaxBrandingUploadBytes = 8388608;

// The interpreter the set-up installs the imaging library (Pillow) for: the system's own, whatever
// other python3 comes first on the service's path.
inline constexpr std::string_view kImagingPython = "/usr/bin/python3";

// How long one conversion may take. An ordinary image of the largest size takes a few seconds;
// a crafted one (a progressive JPEG that repeats a scan thousands of times) would keep the
// converter busy for minutes.
inline constexpr std::chrono::milliseconds kBrandingConversionTimeLimit{std::chrono::seconds(60)};

// Where an upload is converted; the defaults are the host's.
struct BrandingConverter {
    std::string python = std::string(kImagingPython);
    std::string temp_dir;  // empty: TMPDIR, else /tmp
    // Past it the converter is ended with its whole process group (tests shorten it).
    std::chrono::milliseconds time_limit = kBrandingConversionTimeLimit;
};

// The flash codes of the converter's refusals, sent as "<code>:<upload name or kind>": an image
// of more than 40 megapixels (refused from its headers, before any pixel is decoded), a file
// that is no image the imaging library reads, and an image whose conversion passed its time limit.
inline constexpr std::string_view kImageTooManyPixelsNotice = "image_too_many_pixels";
inline constexpr std::string_view kImageUnreadableNotice = "image_unreadable";
inline constexpr std::string_view kImageConversionTooLongNotice = "image_conversion_too_long";

// An upload converted and checked, not yet in place: a save that is refused after its uploads were
// converted writes no file.
struct ConvertedBranding {
    std::string output_path;
    std::string bytes;
    std::string kind;  // "logo" or "favicon"
    std::string name;  // the upload's name, trimmed (may be empty)
};

// Checks and decodes a base64 data URL and has Pillow redraw it onto a transparent canvas
// ("logo": 512x512 PNG; "favicon": 64x64 ICO with 16, 32, 48 and 64 pixel sizes) for
// `output_path`, the converter running under the converter's time limit; nothing for an empty
// data text. The decoded bytes and the converted image wait in a private temporary directory
// that is removed after the conversion, whatever its outcome: nothing is written at
// `output_path` or beside it. The converter's refusals come back as their flash codes; its
// other failures as "<kind> upload failed[ for <name>]: <error>".
Result<std::optional<ConvertedBranding>> convert_branding_upload(std::string_view data_text, std::string_view upload_name,
                                                                const std::string& output_path, std::string_view kind,
                                                                const BrandingConverter& converter = {});

// Puts a converted upload at its path (its directory made when missing) in one rename; failures
// as "<kind> upload failed[ for <name>]: <error>".
Status publish_branding_upload(const ConvertedBranding& upload);

}  // namespace castellavor
