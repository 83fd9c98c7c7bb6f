#include "views/texts.hpp"

#include <array>

namespace castellavor {
namespace {

struct UiTextEntry {
    std::string_view key;
    std::string_view persian;
    std::string_view english;
};

constexpr std::array kUiTexts = {
    UiTextEntry{"admin_login", "ورود مدیر", "Administrator Login"},
    UiTextEntry{"admin_panel", "پنل مدیریت", "Admin Panel"},
    UiTextEntry{"error", "خطا", "Error"},
    UiTextEntry{"login_hint", "از حساب مدیریتی که هنگام راه‌اندازی ساخته شده استفاده کنید.",
                "Use the administrator account created during setup."},
    UiTextEntry{"password", "رمز عبور", "Password"},
    UiTextEntry{"sign_in", "ورود", "Sign In"},
    UiTextEntry{"username", "نام کاربری", "Username"},
};

}  // namespace

std::string_view ui_text(UiLanguage language, std::string_view key) {
    for (const auto& entry : kUiTexts)
        if (entry.key == key) return language == UiLanguage::Persian ? entry.persian : entry.english;
    return {};
}

}  // namespace castellavor
