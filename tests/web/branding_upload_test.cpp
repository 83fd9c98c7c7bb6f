// Decoding and converting branding uploads: the error texts, and nothing left in the temporary
// directory whatever the outcome.
#include "handlers/branding_upload.hpp"
#include "handlers/flash_notices.hpp"

#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using testing::TempDir;

class BrandingUpload : public ::testing::Test {
protected:
    Status upload(std::string_view data, std::string_view name = "", std::string_view kind = "logo") {
        return upload_with(converter, data, name, kind);
    }
    // Converted, then put in place, as the settings save does; `field` points at it on success.
    Status upload_with(const BrandingConverter& with, std::string_view data, std::string_view name = "",
                       std::string_view kind = "logo") {
        auto converted = convert_branding_upload(data, name, output, kind, with);
        if (!converted) return fail(converted.error());
        if (!*converted) return ok();
        if (auto published = publish_branding_upload(**converted); !published) return published;
        field = output;
        return ok();
    }
    bool scratch_is_empty() const { return std::filesystem::is_empty(scratch.path()); }

    TempDir dir;
    TempDir scratch;
    std::string output = dir.file("branding/logo.png");
    std::string field = "https://old.example.org/logo.png";
    BrandingConverter converter{testing::kSystemPython, scratch.path()};
};

TEST_F(BrandingUpload, RefusesWhatIsNotABase64ImageDataUrl) {
    struct Case {
        std::string data;
        std::string error;
    };
    const std::vector<Case> cases = {
        {encode_base64("png"), "uploaded image must be submitted as a data URL"},
        {"DATA:image/png;base64,AAAA", "uploaded image must be submitted as a data URL"},
        {"data:image/png;base64", "uploaded image data URL is invalid"},
        {"data:image/png,AAAA", "uploaded image must use base64 encoding"},
        {"data:image/png;base64,AA*A", "invalid base64 character: *"},
        {"data:image/png;base64,", "uploaded image is empty"},
        {"data:image/png;BASE64," + encode_base64(std::string(kMaxBrandingUploadBytes + 1, 'x')),
         "uploaded image is too large (max 8 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Status outcome = upload(c.data, "named.png");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(field, "https://old.example.org/logo.png");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("branding")));
}

TEST_F(BrandingUpload, BlankDataChangesNothing) {
    EXPECT_TRUE(upload("  \n "));
    EXPECT_EQ(field, "https://old.example.org/logo.png");
    EXPECT_FALSE(std::filesystem::exists(dir.file("branding")));
}

// The system's python3 started without its site packages: an interpreter that lacks the imaging
// library, like a second Python earlier on the path.
std::string add_python_without_imaging(const testing::StandInDir& stand_ins) {
    return stand_ins.add("python3", "#!/bin/sh\nexec " + testing::kSystemPython + " -S \"$@\"\n");
}

TEST_F(BrandingUpload, ConverterFailuresAreNamedAndLeaveNoTemporaryFile) {
    // A file that is no image is a refusal, named after its reason.
    const Status text = upload("data:text/plain;base64," + encode_base64("plain words"), " notes.txt ");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "image_unreadable:notes.txt");
    EXPECT_EQ(field, "https://old.example.org/logo.png");
    EXPECT_TRUE(scratch_is_empty());

    const testing::StandInDir stand_ins;
    converter.python = add_python_without_imaging(stand_ins);
    const Status no_library = upload("data:image/png;base64,AAAA", "mark.png");
    ASSERT_FALSE(no_library);
    EXPECT_EQ(no_library.error(), "logo upload failed for mark.png: the imaging library is not installed for " +
                                      testing::kSystemPython + ": No module named 'PIL'");
    EXPECT_TRUE(scratch_is_empty());

    converter.python = dir.file("no-such-python");
    const Status missing = upload("data:image/png;base64,AAAA", "", "favicon");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "favicon upload failed: failed to execute python3 for image conversion: No such file or directory (os error 2)");
    EXPECT_TRUE(scratch_is_empty());
}

TEST_F(BrandingUpload, ConvertsAWideImageOntoTheCentredCanvas) {
    const std::string source = dir.file("wide.png");
    const auto made = testing::run_checked(
        testing::kSystemPython,
        {"-c", "import sys\nfrom PIL import Image\nImage.new('RGB', (100, 50), (0, 0, 255)).save(sys.argv[1])\n", source});
    ASSERT_TRUE(made.succeeded()) << made.stderr_bytes;
    const Status converted = upload("data:image/png;base64,\n" + encode_base64(testing::read_text_file(source)) + "\n");
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(field, output);
    EXPECT_TRUE(scratch_is_empty());
    const auto seen = testing::run_checked(
        testing::kSystemPython,
        {"-c", "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(im.format, im.size, im.getbbox())\n",
         output});
    EXPECT_EQ(seen.stdout_bytes, "PNG (512, 512) (0, 128, 512, 384)\n") << seen.stderr_bytes;
}

// The converter is the system's interpreter, which the set-up installs the imaging library for,
// however the service's path is ordered.
TEST_F(BrandingUpload, TheSystemInterpreterConvertsWhateverPython3ComesFirstOnThePath) {
    const testing::StandInDir stand_ins;
    add_python_without_imaging(stand_ins);
    testing::ScopedEnvironment path("PATH", stand_ins.path_first());
    const std::string source = dir.file("dot.png");
    testing::run_checked(testing::kSystemPython,
                         {"-c", "import sys\nfrom PIL import Image\nImage.new('RGB', (4, 4)).save(sys.argv[1])\n", source});
    const BrandingConverter host_converter{.temp_dir = scratch.path()};
    const Status converted =
        upload_with(host_converter, "data:image/png;base64," + encode_base64(testing::read_text_file(source)), "dot.png");
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(field, output);
}

// A converter that outlives its time limit (as one decoding a crafted progressive JPEG would)
// is ended with everything it started, and the upload is refused with a notice of its own, which
// the page words in both languages.
TEST_F(BrandingUpload, AConverterThatOutlivesItsLimitEndsWithItsGroupAndIsRefused) {
    const testing::StandInDir stand_ins;
    const std::string pids = dir.file("pids");
    // A child of its own beside it, as a converter that started a helper would have.
    converter.python = stand_ins.add("stuck-python3", "#!/bin/sh\nsleep 120 &\necho $$ $! > " + pids + "\nwait\n");
    converter.time_limit = std::chrono::seconds(5);
    std::optional<Status> refused;
    std::chrono::steady_clock::duration took{};
    std::thread uploading([&] {
        const auto started = std::chrono::steady_clock::now();
        refused = upload("data:image/jpeg;base64," + encode_base64("\xff\xd8\xff\xc2 scans"), "scans.jpg");
        took = std::chrono::steady_clock::now() - started;
    });
    std::vector<pid_t> pid_numbers;
    EXPECT_TRUE(testing::wait_until(
        [&] {
            pid_numbers.clear();
            std::istringstream numbers(std::filesystem::exists(pids) ? testing::read_text_file(pids) : "");
            for (pid_t pid = 0; numbers >> pid;) pid_numbers.push_back(pid);
            return pid_numbers.size() == 2;
        },
        std::chrono::seconds(60)))
        << "the converter stand-in did not start";
    std::vector<testing::ProcessIdentity> started_processes;
    for (const pid_t pid : pid_numbers) started_processes.push_back(testing::process_identity(pid));
    uploading.join();

    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), "image_conversion_too_long:scans.jpg");
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(60));
    ASSERT_EQ(started_processes.size(), 2u);
    for (const testing::ProcessIdentity& process : started_processes)
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_ended(process); }, std::chrono::seconds(60)))
            << "process " << process.pid << " of the converter is still running";
    EXPECT_EQ(field, "https://old.example.org/logo.png");
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_TRUE(scratch_is_empty());

    // The real converter on such an image: a 16-megapixel progressive JPEG of 714 KB whose last
    // scan comes 20,000 times (minutes of decoding), under the pixel ceiling.
    const std::string crafted = dir.file("scans.jpg");
    const auto made = testing::run_checked(testing::kSystemPython, {"-c", R"PY(import io, sys
from PIL import Image
image = io.BytesIO()
Image.new("RGB", (4000, 4000), (10, 20, 30)).save(image, "JPEG", progressive=True)
data = image.getvalue()
last_scan = data[data.rfind(b"\xff\xda"):-2]
open(sys.argv[1], "wb").write(data[:-2] + last_scan * 20000 + b"\xff\xd9")
)PY", crafted});
    ASSERT_TRUE(made.succeeded()) << made.stderr_bytes;
    converter.python = testing::kSystemPython;
    converter.time_limit = std::chrono::seconds(2);
    const auto started = std::chrono::steady_clock::now();
    const Status crafted_refused =
        upload("data:image/jpeg;base64," + encode_base64(testing::read_text_file(crafted)), "scans.jpg");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ASSERT_FALSE(crafted_refused);
    EXPECT_EQ(crafted_refused.error(), "image_conversion_too_long:scans.jpg");
    EXPECT_TRUE(scratch_is_empty());

    for (const auto& [language, text] : std::vector<std::pair<UiLanguage, std::string>>{
             {UiLanguage::English, "Converting the image \u201cscans.jpg\u201d took longer than the server allows, and "
                                   "was stopped; save it again as an ordinary PNG or JPEG and choose that file. Nothing "
                                   "was saved."},
             {UiLanguage::Persian, "تبدیل تصویر \u00abscans.jpg\u00bb بیش از زمان مجاز سرور طول کشید و متوقف شد؛ آن را "
                                   "دوباره به\u200cصورت یک فایل PNG یا JPEG معمولی ذخیره و همان را انتخاب کنید. چیزی "
                                   "ذخیره نشد."}}) {
        const auto notice = admin_notice_for_flash(refused->error(), language);
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->kind, NoticeKind::Error);
        EXPECT_EQ(notice->text, text);
    }
}

// Images over the 40-megapixel ceiling, each a small file, in every format the upload takes (the
// page turns an SVG into a PNG before it sends it; sent as it is, it is no image the converter
// reads). Each is refused from its headers, the images inside icon files too, so the converter's
// peak memory stays near that of the interpreter with the library loaded (about 20 MiB), where
// decoding even the smallest of them would take more than 190 MiB.
TEST_F(BrandingUpload, ImagesOverThePixelCeilingAreRefusedBeforeTheyAreDecoded) {
    // 7000x7000 (49 megapixels: the library's warning range) and, inside the icon files, 9000x9000
    // (81: its error range), all of one grey.
    const auto made = testing::run_checked(testing::kSystemPython, {"-c", R"PY(import io, struct, sys
from PIL import Image
out = sys.argv[1]
grey = Image.new("L", (7000, 7000), 0)
for suffix in ("png", "jpg", "gif"):
    grey.save(out + "/over." + suffix)
inner = io.BytesIO()
Image.new("L", (9000, 9000), 0).save(inner, format="PNG")
inner = inner.getvalue()
icon_entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(inner), 22)
open(out + "/over.ico", "wb").write(struct.pack("<HHH", 0, 1, 1) + icon_entry + inner)
element = b"ic10" + struct.pack(">I", 8 + len(inner)) + inner
open(out + "/over.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(element)) + element)
open(out + "/over.svg", "w").write('<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000"/>')
)PY", dir.path()});
    ASSERT_TRUE(made.succeeded()) << made.stderr_bytes;

    // The interpreter run under a parent that writes down its peak resident memory, in KiB.
    const testing::StandInDir stand_ins;
    const std::string peak_file = dir.file("peak");
    converter.python = stand_ins.add(
        "measured-python3", "#!" + testing::kSystemPython +
                                "\nimport resource, subprocess, sys\n"
                                "code = subprocess.call([\"" + testing::kSystemPython + "\"] + sys.argv[1:])\n"
                                "open(\"" + peak_file + "\", \"w\").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
                                "sys.exit(code)\n");
    constexpr long kPeakBoundKib = 40 * 1024;

    struct Case {
        std::string file;
        std::string media_type;
        std::string_view refusal;
    };
    const std::vector<Case> cases = {
        {"over.png", "image/png", kImageTooManyPixelsNotice},  {"over.jpg", "image/jpeg", kImageTooManyPixelsNotice},
        {"over.gif", "image/gif", kImageTooManyPixelsNotice},  {"over.ico", "image/x-icon", kImageTooManyPixelsNotice},
        {"over.icns", "image/icns", kImageTooManyPixelsNotice}, {"over.svg", "image/svg+xml", kImageUnreadableNotice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove(peak_file);
        const std::string data =
            "data:" + c.media_type + ";base64," + encode_base64(testing::read_text_file(dir.file(c.file)));
        const Status refused = upload(data, c.file, c.file.ends_with(".ico") ? "favicon" : "logo");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string(c.refusal) + ":" + c.file);
        const long peak_kib = std::stol(testing::read_text_file(peak_file));
        EXPECT_LT(peak_kib, kPeakBoundKib);
        RecordProperty(c.file + "_converter_peak_kib", std::to_string(peak_kib));
        std::cout << c.file << ": converter peak " << peak_kib << " KiB\n";
        EXPECT_EQ(field, "https://old.example.org/logo.png");
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_TRUE(scratch_is_empty());
    }
}

}  // namespace
}  // namespace castellavor
