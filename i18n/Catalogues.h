// The compiled catalogues, one a language of po/LINGUAS (written by EmbedCatalogues.cmake).
#pragma once

#include <cstddef>

namespace tevra::i18n
{
struct BuiltInCatalogue
{
    const char* language;
    const unsigned char* data;
    size_t size;
};

extern const BuiltInCatalogue builtInCatalogues[];
extern const size_t builtInCatalogueCount;
} // namespace tevra::i18n
