// SPDX-License-Identifier: Apache-2.0
#include "formats/Catalogue.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <libintl.h>
#include <locale.h>
#include <system_error>

namespace {
constexpr char kDomain[] = "tarvel";

// This thread in the C locale while it lives: gettext and strerror follow a thread's locale, and
// in the C locale gettext passes over LANGUAGE too.
class InCLocale {
public:
    InCLocale()
        : m_c(::newlocale(LC_ALL_MASK, "C", locale_t{}))
        , m_previous(m_c ? ::uselocale(m_c) : locale_t{})
    {
    }
    ~InCLocale()
    {
        if (!m_c)
            return;
        ::uselocale(m_previous);
        ::freelocale(m_c);
    }
    InCLocale(const InCLocale&) = delete;
    InCLocale& operator=(const InCLocale&) = delete;

private:
    locale_t m_c;
    locale_t m_previous;
};
}  // namespace

std::string CatalogueFolder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "/usr/share/locale";
    return (program.parent_path().parent_path() / "share" / "locale").string();
}

void OpenCatalogue()
{
    bindtextdomain(kDomain, CatalogueFolder().c_str());
    // The window and the terminal both take UTF-8, whatever the locale's own code set.
    bind_textdomain_codeset(kDomain, "UTF-8");
}

void OpenLocaleCatalogue()
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    OpenCatalogue();
}

const char* Tr(const char* msgid) { return dgettext(kDomain, msgid); }

std::string Format(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string Untranslated(const std::function<std::string()>& make)
{
    const InCLocale cLocale;
    return make();
}
