// Decoding and converting branding uploads: the error texts, and nothing left in the temporary
// directory whatever the outcome.
#include "handlers/branding_upload.hpp"

#include "support/test_support.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::TempDir;

class BrandingUpload : public ::testing::Test {
protected:
    Status upload(std::string_view data, std::string_view name = "", std::string_view kind = "logo") {
        return save_branding_upload(data, name, output, kind, field, converter);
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

TEST_F(BrandingUpload, ConverterFailuresAreNamedAndLeaveNoTemporaryFile) {
    const Status text = upload("data:text/plain;base64," + encode_base64("plain words"), " notes.txt ");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("logo upload failed for notes.txt: cannot identify image file")) << text.error();
    EXPECT_EQ(field, "https://old.example.org/logo.png");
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

}  // namespace
}  // namespace castellavor
