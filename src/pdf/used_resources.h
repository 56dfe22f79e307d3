// Which of its fonts and XObjects (images and forms) a page draws: the
// resources of any size, of which a page that shares its resources with
// other pages may list many that it never uses.
#pragma once

#include "pdf/bridge.h"

#include <optional>
#include <string>
#include <unordered_set>

// The names that the page `page` may draw its resources `resources` (its
// own or those it inherits) by: every name in its content streams, and in
// the streams that are drawn with the page's resources because they have
// none of their own: its annotations' appearances, and the forms, tiling
// patterns, Type 3 glyphs and soft masks that those streams name. Names are
// taken wherever they stand, so the set holds every name used, and maybe
// others. nullopt if one of those streams cannot be read, is encoded with
// anything but the filters that compress any data, or if they decode to more
// than a page's content ever does: the page may then use any of them.
std::optional<std::unordered_set<std::string>> usedResourceNames(fz_context *ctx, pdf_obj *page,
                                                                 pdf_obj *resources);
