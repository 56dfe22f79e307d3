// Optional content (layers) of copied and deleted pages.
//
// A page may draw parts of itself only while an optional-content group is
// on: marked content tagged /OC through the page's /Properties, a form
// XObject or an annotation with an /OC entry. Whether a group is on is said
// by the catalog's /OCProperties, not by the page, so a copied page only
// looks as it did if the new PDF lists the groups it uses with the same
// state. These functions give the new PDF the groups that copied pages use,
// with the default and alternate configurations restricted to them, and take
// out of a PDF the groups that only its deleted pages used. Nothing else of
// the catalog travels.
#pragma once

#include "pdf/bridge.h"

#include <unordered_set>
#include <vector>

// Gives `dst` the optional content that pages first..last of `src` (`pages`
// is the source's page list) use, once they have been copied into `dst`
// through `graft`: grafting a group through it gives the group's copy. What
// only the annotations in `leftBehind` (as the pages' /Annots hold them),
// which the copy left out, use stays behind too.
// `dst`'s /OCProperties lists the copies of the groups that those pages use,
// in the source's order, and its default configuration /D and alternate ones
// /Configs keep of the source's what concerns those groups: /ON, /OFF,
// /Order (nesting and labels kept), /RBGroups, /Locked, /AS, /BaseState,
// /Intent. Groups that no copied page uses stay behind; pages that use none
// change nothing.
//
// If `dst` has optional content already, the two are joined: when `front`
// (the copied pages went in front of those already there) the source's
// configuration comes first, else `dst`'s; the groups of the other follow in
// /Order, and each document's groups keep the state that its own
// configuration gives them: through explicit /ON and /OFF entries where the
// two configurations' /BaseState differ (/Unchanged counting as on, as
// MuPDF reads it), and through an /Intent that names the intents of both,
// with /OFF entries for the groups that their own intents hid. Alternate configurations are
// joined the same way, the i-th of one with the i-th of the other, or with
// its default configuration where it has fewer. A group already listed is
// not listed again.
//
// MuPDF tells groups apart by their dictionaries: a copied group equal to
// one already there would show and hide with it. Of two such groups, the
// one already there (if `renameExisting`) or the copied one is renamed,
// "B" becoming "B-2" (or "-3", and so on, until the name is unique).
//
// Throws DamagedError if what the pages refer to nests deeper than
// Guard::maxDepth, MupdfError if an object cannot be read.
void addOptionalContent(fz_context *ctx, pdf_document *dst, pdf_document *src,
                        const std::vector<pdf_obj *> &pages, int first, int last,
                        const std::unordered_set<pdf_obj *> &leftBehind, pdf_graft_map *graft,
                        bool front, bool renameExisting);

// Before pages first..last of `doc` are deleted (`pages` is its page list):
// takes the groups that these pages use and no other page does out of the
// catalog's /OCProperties, its /OCGs and every configuration's /ON, /OFF,
// /Order, /RBGroups, /Locked and /AS, so that nothing names them any more.
// If no group is left, /OCProperties goes. Groups that no page uses stay.
//
// Throws as addOptionalContent.
void dropDeletedLayers(fz_context *ctx, pdf_document *doc, const std::vector<pdf_obj *> &pages,
                       int first, int last);
