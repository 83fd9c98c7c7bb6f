#include "handlers/branding_upload.hpp"

#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/owned_scratch.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace castellavor {
namespace {

// Redraws the image onto a transparent square canvas, scaled to fit with Lanczos resampling.
// Pillow checks the pixel count in every header it reads before it decodes the pixels, that of
// each image inside an icon file too; the ceiling makes that check a refusal, never a warning.
constexpr std::string_view kConversionScript = R"PY(import sys, warnings
try:
    from PIL import Image
except ImportError as error:
    sys.stderr.write("the imaging library is not installed for %s: %s\n" % (sys.executable, error))
    sys.exit(1)
source, destination, mode = sys.argv[1], sys.argv[2], sys.argv[3]
TOO_MANY_PIXELS, UNREADABLE = 3, 4
Image.MAX_IMAGE_PIXELS = 40_000_000
# The library's other warnings would stand before the reason of a failure.
warnings.simplefilter("ignore")
warnings.simplefilter("error", Image.DecompressionBombWarning)
resampling = getattr(Image, "Resampling", Image)
try:
    image = Image.open(source).convert("RGBA")
except (Image.DecompressionBombError, Image.DecompressionBombWarning):
    sys.exit(TOO_MANY_PIXELS)
except Image.UnidentifiedImageError:
    sys.exit(UNREADABLE)
except Exception as error:
    sys.stderr.write(str(error) + "\n")
    sys.exit(1)
size = 64 if mode == "favicon" else 512
canvas = Image.new("RGBA", (size, size), (0, 0, 0, 0))
scale = min(size / image.width, size / image.height)
width = max(1, round(image.width * scale))
height = max(1, round(image.height * scale))
image = image.resize((width, height), resampling.LANCZOS)
canvas.alpha_composite(image, ((size - width) // 2, (size - height) // 2))
if mode == "favicon":
    canvas.save(destination, format="ICO", sizes=[(16, 16), (32, 32), (48, 48), (64, 64)])
else:
    canvas.save(destination, format="PNG")
)PY";

// The converter's own refusals, by its exit status; its other failures are its error text.
constexpr int kTooManyPixelsExit = 3;
constexpr int kUnreadableImageExit = 4;

// The decoded bytes of a base64 data URL (steps that fail without any prefix).
Result<std::string> decode_data_url(std::string_view data) {
    if (!data.starts_with("data:")) return fail("uploaded image must be submitted as a data URL");
    const std::string_view rest = data.substr(5);
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return fail("uploaded image data URL is invalid");
    if (to_lower_ascii(rest.substr(0, comma)).find(";base64") == std::string::npos)
        return fail("uploaded image must use base64 encoding");
    auto bytes = decode_base64_lenient(rest.substr(comma + 1));
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) return fail("uploaded image is empty");
    if (bytes->size() > kMaxBrandingUploadBytes)
        return fail("uploaded image is too large (max " + std::to_string(kMaxBrandingUploadBytes / 1048576) + " MB)");
    return bytes;
}

// A directory only the service can enter, removed with its contents when the object goes.
class PrivateScratch {
public:
    static Result<PrivateScratch> create(const std::string& temp_dir) {
        std::string directory = owned_scratch_pattern(temp_dir, "castellavor-upload-");
        if (!::mkdtemp(directory.data()))
            return fail("failed to create temporary upload directory: " + os_error_text(errno));
        return PrivateScratch(std::move(directory));
    }
    PrivateScratch(PrivateScratch&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateScratch(const PrivateScratch&) = delete;
    PrivateScratch& operator=(const PrivateScratch&) = delete;
    PrivateScratch& operator=(PrivateScratch&&) = delete;
    ~PrivateScratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    explicit PrivateScratch(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The converter's output, checked: what goes over the branding file.
Result<std::string> read_converted_file(const std::string& converted_path, const std::string& output_path) {
    struct stat info;
    if (::stat(converted_path.c_str(), &info) != 0)
        return fail("converted branding asset was not written to " + output_path + ": " + os_error_text(errno));
    if (info.st_size == 0) return fail("converted branding asset " + output_path + " is empty");
    return read_file(converted_path);
}

std::string_view trim_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// A failed conversion: a refusal of the image, which the page words in its own language, or an
// error text that the upload's name goes before.
struct ConversionFailure {
    std::string_view refusal_notice;  // empty for an error text
    std::string error;
};
// The converted image, or why there is none.
using Conversion = std::expected<std::string, ConversionFailure>;

std::unexpected<ConversionFailure> conversion_error(std::string error) {
    return std::unexpected(ConversionFailure{{}, std::move(error)});
}

std::unexpected<ConversionFailure> converter_failure(const ProcessOutcome& run) {
    if (run.timed_out) return std::unexpected(ConversionFailure{kImageConversionTooLongNotice, {}});
    if (run.exited_normally && run.exit_code == kTooManyPixelsExit)
        return std::unexpected(ConversionFailure{kImageTooManyPixelsNotice, {}});
    if (run.exited_normally && run.exit_code == kUnreadableImageExit)
        return std::unexpected(ConversionFailure{kImageUnreadableNotice, {}});
    return conversion_error(std::string(trim_quotes(run.stderr_trimmed())));
}

// Writes the bytes to a private temporary file, converts them and checks the result, which it
// returns; nothing is written beside the branding files.
Conversion convert_upload(const std::string& bytes, const std::string& output_path, std::string_view kind,
                          const BrandingConverter& converter) {
    auto token = random_hex_token(8);
    if (!token) return conversion_error(token.error());
    auto scratch = PrivateScratch::create(converter.temp_dir.empty() ? system_temp_dir() : converter.temp_dir);
    if (!scratch) return conversion_error(scratch.error());
    const std::string temp_path = join_path(scratch->path(), "castellavor-upload-" + *token + ".bin");
    if (auto written = write_new_private_file(temp_path, bytes); !written)
        return conversion_error("failed to write temporary uploaded image " + temp_path + ": " + written.error());

    const std::string converted_path = join_path(scratch->path(), "converted");
    ProcessRequest conversion{
        converter.python, {"-c", std::string(kConversionScript), temp_path, converted_path, std::string(kind)}, {}, {}};
    conversion.time_limit = converter.time_limit;
    auto run = run_process(conversion);
    if (!run)
        return conversion_error("failed to execute python3 for image conversion: " +
                                start_failure_cause(converter.python, run.error()));
    if (run->timed_out || !run->succeeded()) return converter_failure(*run);
    auto converted = read_converted_file(converted_path, output_path);
    if (!converted) return conversion_error(converted.error());
    return std::move(*converted);
}

// "<kind> upload failed[ for <name>]: ", which goes before an error of the upload's own steps.
std::string upload_failure_prefix(std::string_view kind, std::string_view name) {
    return name.empty() ? std::string(kind) + " upload failed: "
                        : std::string(kind) + " upload failed for " + std::string(name) + ": ";
}

}  // namespace

Result<std::optional<ConvertedBranding>> convert_branding_upload(std::string_view data_text, std::string_view upload_name,
                                                                const std::string& output_path, std::string_view kind,
                                                                const BrandingConverter& converter) {
    const std::string_view data = trim(data_text);
    if (data.empty()) return std::optional<ConvertedBranding>();
    const std::string_view name = trim(upload_name);
    auto bytes = decode_data_url(data);
    if (!bytes) return fail(bytes.error());
    auto converted = convert_upload(*bytes, output_path, kind, converter);
    if (!converted) {
        const ConversionFailure& failure = converted.error();
        // A refusal names the upload after its reason, so the page can say it in its language.
        if (!failure.refusal_notice.empty())
            return fail(std::string(failure.refusal_notice) + ":" + std::string(name.empty() ? kind : name));
        return fail(upload_failure_prefix(kind, name) + failure.error);
    }
    return std::optional<ConvertedBranding>(
        ConvertedBranding{output_path, std::move(*converted), std::string(kind), std::string(name)});
}

Status publish_branding_upload(const ConvertedBranding& upload) {
    const std::string prefix = upload_failure_prefix(upload.kind, upload.name);
    const auto parent = parent_directory(upload.output_path);
    if (!parent || parent->empty()) return fail(prefix + "cannot determine parent directory for " + upload.output_path);
    if (auto made = ensure_dir(*parent); !made) {
        std::string_view cause = made.error();
        if (const std::string own = "failed to create directory " + *parent + ": "; cause.starts_with(own))
            cause.remove_prefix(own.size());
        return fail(prefix + "failed to create branding asset directory " + *parent + ": " + std::string(cause));
    }
    // One rename: a reader of the asset route sees the old image or the new one, never a part of one.
    if (auto written = write_file_atomically(upload.output_path, upload.bytes, 0644); !written)
        return fail(prefix + written.error());
    return ok();
}

}  // namespace castellavor
