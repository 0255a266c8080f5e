/*
 * Pairs std::unique_ptr with stateless deleters, one for each GLib release function, so leaving
 * scope gives back one reference or frees one allocation. Wrapping a pointer adopts a reference
 * the caller already owns and takes none itself. A borrowed pointer therefore needs its own
 * reference first, or it is released once too often.
 */
#pragma once
// Owning pointers for GLib/GObject/WebKit objects. GTK thread only, like the
// objects themselves.
#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace varnholt::shell {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// For memory from GLib's allocator, not from new. No null test is needed because g_free accepts
// null.
struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// A GError has no reference count: this frees it outright, message included.
struct GErrorFree {
    void operator()(GError* error) const noexcept {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const noexcept {
        if (bytes != nullptr) {
            g_bytes_unref(bytes);
        }
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GUriUnref {
    void operator()(GUri* uri) const noexcept {
        if (uri != nullptr) {
            g_uri_unref(uri);
        }
    }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

struct GVariantUnref {
    void operator()(GVariant* variant) const noexcept {
        if (variant != nullptr) {
            g_variant_unref(variant);
        }
    }
};
// Holds a sunk (non-floating) reference: wrap the result of g_variant_ref_sink().
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace varnholt::shell
