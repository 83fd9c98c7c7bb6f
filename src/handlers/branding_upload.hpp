#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace castellavor {

// The largest decoded image an upload may carry.
inline constexpr std::size_t kMaxBrandingUploadBytes = 8388608;

// Where an upload is converted; the defaults are the host's.
struct BrandingConverter {
    std::string python = "python3";  // needs Pillow
    std::string temp_dir;            // empty: TMPDIR, else /tmp
};

// Checks and decodes a base64 data URL, has Pillow redraw it onto a transparent canvas ("logo":
// 512x512 PNG; "favicon": 64x64 ICO with 16, 32, 48 and 64 pixel sizes) at `output_path`, and on
// success sets `field` to that path. An empty data text does nothing. The decoded bytes wait in
// a private temporary directory that is removed after the conversion, whatever its outcome.
Status save_branding_upload(std::string_view data_text, std::string_view upload_name, const std::string& output_path,
                            std::string_view kind, std::string& field, const BrandingConverter& converter = {});

}  // namespace castellavor
