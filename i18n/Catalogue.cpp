/*
 * Chooses a run's language from the locale variables and looks texts up in the compiled catalogues
 * built into the program. chooseLanguage cuts a variable's value down to a built-in name;
 * translate and forEachTranslation find that name's bytes with catalogueOf and read them through a
 * MoFile made for the call, so nothing is kept between calls. A catalogue that cannot be read acts
 * like one without entries, and translate then gives back the text it was handed.
 */
#include "Catalogue.h"

#include "Catalogues.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tevra::i18n
{
namespace
{
// A compiled catalogue as msgfmt writes it (GNU .mo): a header, then the texts and their
// translations as (length, offset) pairs, the texts sorted by their bytes.
class MoFile
{
public:
    MoFile (const unsigned char* bytes, size_t bytesSize) : data (bytes), size (bytesSize)
    {
        // The size test comes first because word reads its four bytes unchecked. Returning here
        // leaves count at 0, so find gives null and entries gives 0.
        if (size < 28 || word (0) != 0x950412de)
            return;
        count = word (8);
        originals = word (12);
        translations = word (16);
        // The sums are 64-bit: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and pass.
        if (originals + 8ull * count > size || translations + 8ull * count > size)
            count = 0;
    }

    uint32_t entries() const { return count; }
    // i must be below entries(), as only that part of the tables was checked against the size.
    const char* original (uint32_t i) const { return text (originals + 8 * i); }
    const char* translation (uint32_t i) const { return text (translations + 8 * i); }

    // Binary search, which relies on strcmp ordering the bytes as the file sorts them. With five
    // entries and a key past the third, middle goes 2, 4, then perhaps 3.
    const char* find (const char* key) const
    {
        uint32_t low = 0, high = count;
        while (low < high)
        {
            const auto middle = low + (high - low) / 2;
            const int order = std::strcmp (original (middle), key);
            if (order == 0)
                return translation (middle);
            if (order < 0)
                low = middle + 1;
            else
                high = middle;
        }
        return nullptr;
    }

private:
    uint32_t word (size_t at) const
    {
        uint32_t value;
        // Copied, as an offset in the file need not be aligned for a uint32_t.
        std::memcpy (&value, data + at, sizeof (value));
        return value;
    }

    const char* text (size_t pair) const
    {
        // The NUL must fit too: in 100 bytes, offset 90 takes length 9 but not 10.
        const auto length = word (pair), offset = word (pair + 4);
        // msgfmt ends every string with a NUL after its length.
        if (offset + uint64_t (length) >= size)
            return "";
        return reinterpret_cast<const char*> (data + offset);
    }

    // Borrowed, as are the strings handed out: the bytes must outlive both.
    const unsigned char* data;
    size_t size;
    uint32_t count = 0, originals = 0, translations = 0;
};

const BuiltInCatalogue* catalogueOf (const std::string& language)
{
    for (size_t i = 0; i < builtInCatalogueCount; ++i)
        if (language == builtInCatalogues[i].language)
            return &builtInCatalogues[i];
    return nullptr;
}

bool isPlainLocale (const std::string& name)
{
    return name == "C" || name == "POSIX" || name.rfind ("C.", 0) == 0;
}

// "de_DE.UTF-8@euro": the built-in language it names, or "" for none.
std::string builtInLanguageOf (const std::string& locale)
{
    // Here name becomes "de_DE" and base "de".
    const auto name = locale.substr (0, locale.find_first_of (".@"));
    const auto base = name.substr (0, name.find ('_'));
    std::string byBase;

    for (const auto& language : languages())
    {
        if (language == name)
            return language;
        // An exact name still wins later in the loop; among languages that share a base, the first
        // in the table is kept.
        if (byBase.empty() && language.substr (0, language.find ('_')) == base)
            byBase = language;
    }
    return byBase;
}

// Gives at least one entry, so front() can be read; ":de" gives "" and "de".
std::vector<std::string> entriesOf (const std::string& list)
{
    std::vector<std::string> entries;
    size_t from = 0;
    for (;;)
    {
        const auto colon = list.find (':', from);
        entries.push_back (list.substr (from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos)
            return entries;
        from = colon + 1;
    }
}
} // namespace

std::vector<std::string> languages()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < builtInCatalogueCount; ++i)
        names.push_back (builtInCatalogues[i].language);
    return names;
}

std::string chooseLanguage (const EnvironmentLookup& environment, const std::string& plainLanguage)
{
    for (const char* name : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const char* value = environment (name);

        if (value == nullptr || *value == '\0')
            continue;

        if (std::strcmp (name, "LANGUAGE") == 0)
        {
            const auto entries = entriesOf (value);
            if (entries.front().empty())
                continue;
            if (isPlainLocale (entries.front()))
                return plainLanguage;
            for (const auto& entry : entries)
                if (const auto language = builtInLanguageOf (entry); ! language.empty())
                    return language;
            // A LANGUAGE without a built-in language ends the choice; LC_ALL and the rest are not
            // asked.
            return "en";
        }

        if (isPlainLocale (value))
            return plainLanguage;

        const auto language = builtInLanguageOf (value);
        return language.empty() ? "en" : language;
    }

    return plainLanguage;
}

std::string chooseLanguage (const std::string& plainLanguage)
{
    return chooseLanguage ([] (const char* name) { return static_cast<const char*> (std::getenv (name)); }, plainLanguage);
}

bool isChinese (const std::string& language)
{
    return language.rfind ("zh", 0) == 0;
}

const char* translate (const std::string& language, const char* text)
{
    // The empty text is the key of the file's header, which must not be shown as a translation.
    if (text == nullptr || *text == '\0')
        return text;

    if (const auto* catalogue = catalogueOf (language))
        if (const char* found = MoFile (catalogue->data, catalogue->size).find (text); found != nullptr && *found != '\0')
            return found;

    return text;
}

void forEachTranslation (const std::string& language, const std::function<void (const char*, const char*)>& visit)
{
    const auto* catalogue = catalogueOf (language);
    if (catalogue == nullptr)
        return;

    const MoFile file (catalogue->data, catalogue->size);
    for (uint32_t i = 0; i < file.entries(); ++i)
        if (*file.original (i) != '\0')   // the header
            visit (file.original (i), file.translation (i));
}
} // namespace tevra::i18n
