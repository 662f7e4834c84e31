// SPDX-License-Identifier: Apache-2.0
#include "formats/Catalogue.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>
#include <optional>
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

// `text` from one code set into another; a byte that does not convert, or a character the target
// lacks, becomes '?'. nullopt when iconv knows no such conversion.
std::optional<std::string> Convert(std::string_view text, const char* from, const char* to)
{
    const iconv_t converter = ::iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string converted;
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
        converted.append(buffer, size_t(out - buffer));
        if (result == size_t(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL: one byte that does not convert, or a cut sequence at the end.
            converted += '?';
            ++in;
            --inLeft;
        }
    }
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    ::iconv(converter, nullptr, nullptr, &out, &outLeft);
    converted.append(buffer, size_t(out - buffer));
    ::iconv_close(converter);
    return converted;
}

bool IsUtf8Name(const char* charset)
{
    return std::strcmp(charset, "UTF-8") == 0 || std::strcmp(charset, "ANSI_X3.4-1968") == 0;
}

}  // namespace

std::string FromLocaleCharset(const char* text)
{
    const char* charset = ::nl_langinfo(CODESET);
    if (IsUtf8Name(charset))
        return text;
    return Convert(text, charset, "UTF-8").value_or(text);
}

std::string ErrorText(int errnum) { return FromLocaleCharset(std::strerror(errnum)); }

std::string SignalDescription(int signal) { return FromLocaleCharset(::strsignal(signal)); }

bool LocaleIsUtf8() { return IsUtf8Name(::nl_langinfo(CODESET)); }

std::string InLocaleCharset(std::string_view utf8)
{
    const char* charset = ::nl_langinfo(CODESET);
    if (IsUtf8Name(charset))
        return std::string(utf8);
    return Convert(utf8, "UTF-8", (std::string(charset) + "//TRANSLIT").c_str()).value_or(std::string(utf8));
}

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
    // Every text inside Tarvel is UTF-8; a terminal in another code set gets it converted on the way out.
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
