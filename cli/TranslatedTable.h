// A table of texts (a struct whose every member is a const char*) in a language: the English
// table with every text looked up in the language's catalogue, made once a language.
#pragma once

#include "i18n/Catalogue.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tevra::cli
{
template <typename Table>
const Table& translatedTable (const Table& english, const std::string& language)
{
    static_assert (sizeof (Table) % sizeof (const char*) == 0);
    constexpr size_t count = sizeof (Table) / sizeof (const char*);
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Table>> tables;

    const std::lock_guard<std::mutex> held (lock);
    auto& table = tables[language];
    if (table == nullptr)
    {
        const char* texts[count];
        std::memcpy (texts, &english, sizeof (english));
        for (auto& text : texts)
            text = i18n::translate (language, text);
        table = std::make_unique<Table> (english);
        std::memcpy (table.get(), texts, sizeof (texts));
    }
    return *table;
}
} // namespace tevra::cli
