// Reading and changing PDF objects: one small handle with typed accessors,
// and one guard that every walk over the object graph keeps against loops
// and deep nesting.
//
// Obj borrows a pdf_obj: it keeps no reference, so it is valid as long as
// what holds the object (its document, or the container it came from) is
// unchanged. Every accessor makes one MuPDF call through `call`, so MuPDF's
// errors (a damaged object that cannot be read, say) arrive as MupdfError.
// Asking a dictionary accessor of something that is not a dictionary gives
// nothing, as MuPDF does: null, 0 or false.
#pragma once

#include "pdf/bridge.h"

#include <stdexcept>
#include <string>
#include <unordered_set>

class Obj
{
  public:
    Obj() = default;
    Obj(fz_context *ctx, pdf_obj *obj) noexcept : ctx_(ctx), obj_(obj) {}

    pdf_obj *get() const noexcept { return obj_; }
    fz_context *ctx() const noexcept { return ctx_; }
    // Whether there is an object at all (PDF's null is one).
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    bool isDict() const;
    bool isArray() const;
    bool isName() const;
    bool isString() const;
    bool isInt() const;
    bool isStream() const;
    bool isIndirect() const;
    // Whether this is the name `name`.
    bool is(pdf_obj *name) const;
    bool is(const char *name) const;

    // The object number of an indirect reference; 0 for a direct object.
    int num() const;
    int toInt() const;
    // A name's text ("" for anything else); a string's text as UTF-8.
    const char *name() const;
    std::string text() const;
    // The object that an indirect reference stands for; a direct one itself.
    Obj resolved() const;

    // A dictionary's value for `key`.
    Obj operator[](pdf_obj *key) const;
    Obj operator[](const char *key) const;
    // How many entries a dictionary, or elements an array, has; 0 for
    // anything else.
    int size() const;
    Obj key(int i) const;
    Obj value(int i) const;
    // An array's element.
    Obj at(int i) const;

    void put(pdf_obj *key, pdf_obj *value) const;
    void put(pdf_obj *key, const Obj &value) const { put(key, value.get()); }
    void put(const char *key, pdf_obj *value) const;
    void remove(pdf_obj *key) const;
    void remove(const char *key) const;
    void push(pdf_obj *value) const;
    void push(const Obj &value) const { push(value.get()); }
    void set(int i, pdf_obj *value) const;
    void erase(int i) const;

  private:
    fz_context *ctx_ = nullptr;
    pdf_obj *obj_ = nullptr;
};

// Whether every filter that `filter` (a stream's /Filter: a name, an array
// of names, or null for none) names is one that compresses any data and that
// decoding undoes exactly: deflate, LZW, run length or ASCII. Image codecs
// and filters that MuPDF does not know are not.
bool generalFilters(fz_context *ctx, pdf_obj *filter);

// What a walk over the object graph keeps: the indirect objects it has met,
// and how deep it is. A recursive walk holds a Level for each step down;
// deeper nesting than maxDepth is damage, reported as DamagedError, never
// followed: no real document nests anywhere near as deep, and the program's
// stack holds many times that many steps.
class Guard
{
  public:
    static constexpr int maxDepth = 500;

    // `what` names the structure walked, for the message: "form fields".
    explicit Guard(const char *what) : what_(what) {}

    // Whether `obj` is met for the first time. Only indirect objects can be
    // shared or close a loop: direct ones are always new.
    bool firstVisit(const Obj &obj);
    // How many indirect objects have been met.
    std::size_t visits() const noexcept { return visited_.size(); }

    // One step down; throws DamagedError past maxDepth.
    class Level
    {
      public:
        explicit Level(Guard &guard);
        ~Level() { --guard_.depth_; }
        Level(const Level &) = delete;
        Level &operator=(const Level &) = delete;

      private:
        Guard &guard_;
    };

    int depth() const noexcept { return depth_; }
    // Throws DamagedError for a walk that would go `depth` steps down.
    void requireDepth(int depth) const;

  private:
    const char *what_;
    int depth_ = 0;
    std::unordered_set<int> visited_;
};
