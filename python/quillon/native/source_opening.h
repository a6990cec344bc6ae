// What opening a source with libavformat takes besides the call itself:
// the caller's options, the time-outs, URLs shown without their passwords,
// and opening failures as Python's OSError.
#pragma once

#include <pybind11/pybind11.h>

extern "C" {
#include <libavutil/dict.h>
}

#include <cstdint>
#include <string>

namespace quillon_native {

// A URL as messages show it: a password in it (scheme://user:password@host)
// becomes ***, so that no error names a camera's credentials.
std::string without_password(const std::string& url);

// Adds libavformat's options as the caller gives them (None, or a dict of str
// to str, int or float); TypeError or ValueError for anything else.
void add_options(AVDictionary** options, const pybind11::object& given);

// Sets the options that make a network source that refuses or stays silent
// fail within `micros` microseconds.
void set_time_outs(AVDictionary** options, const std::string& url, int64_t micros);

// Raises the OSError (FileNotFoundError, PermissionError, ...) for libav's
// failure `code` to open `url` (already shown without its password).
[[noreturn]] void raise_open_error(const std::string& url, int code);

}  // namespace quillon_native
