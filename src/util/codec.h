// The strict record codec: each record describes its keys once, in a field table, and one generic
// reader and writer follow it. Reading accepts the object form and the array form, refuses missing
// required keys, `null` for keys that are not optional, wrong JSON types and numbers outside their
// width, and skips unknown keys; writing emits every written key in table order.
//
// A record opts in by specialising `util::RecordInfo<T>` with `name` ("AppEntry") and `fields()`,
// a tuple of `util::field(...)`. Defaults come from the record's member initialisers.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "util/json.h"
#include "util/try.h"

namespace util {

template <class T>
struct RecordInfo;

template <class T>
concept Record = requires {
    { RecordInfo<T>::name } -> std::convertible_to<std::string_view>;
    RecordInfo<T>::fields();
};

// How a key behaves when it is missing or null, and whether it is written.
enum FieldFlags : unsigned {
    kRequired = 1u << 0,   // missing is an error in both forms
    kNullable = 1u << 1,   // `null` means absent (std::optional members)
    kArrayNeed = 1u << 2,  // an optional key without a default: the array form must give it
    kReadOnly = 1u << 3,   // read, never written
};
inline constexpr unsigned kDefault = 0;                        // missing takes the default
inline constexpr unsigned kOptional = kNullable | kArrayNeed;  // missing or null: absent
inline constexpr unsigned kOptionalDefault = kNullable;        // the same, and may end an array

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, unsigned flags = kDefault) {
    return {key, member, flags};
}

using DecodeResult = std::expected<void, std::string>;

namespace codec_detail {

inline std::string invalid_type(const Json& v, std::string_view what) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), what);
}

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr std::string_view what = "a string";
    [[nodiscard]] static DecodeResult decode(const Json& v, std::string& out) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, what));
        out = v.get<std::string>();
        return {};
    }
    static Json encode(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view what = "a boolean";
    [[nodiscard]] static DecodeResult decode(const Json& v, bool& out) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, what));
        out = v.get<bool>();
        return {};
    }
    static Json encode(bool v) { return v; }
};

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else
        return "i64";
}

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
    static constexpr std::string_view what = integer_name<I>();
    [[nodiscard]] static DecodeResult decode(const Json& v, I& out) {
        auto out_of_range = [&] {
            return std::unexpected(
                fmt::format("invalid value: {}, expected {}", describe_json_value(v), what));
        };
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return out_of_range();
            out = static_cast<I>(n);
            return {};
        }
        if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (n < 0) return out_of_range();
                if (static_cast<std::uint64_t>(n) > std::numeric_limits<I>::max())
                    return out_of_range();
            } else {
                if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max())
                    return out_of_range();
            }
            out = static_cast<I>(n);
            return {};
        }
        return std::unexpected(invalid_type(v, what));
    }
    static Json encode(I v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view what = Codec<T>::what;
    [[nodiscard]] static DecodeResult decode(const Json& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T value{};
        if (auto r = Codec<T>::decode(v, value); !r) return r;
        out = std::move(value);
        return {};
    }
    static Json encode(const std::optional<T>& v) {
        return v ? Codec<T>::encode(*v) : Json(nullptr);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view what = "a sequence";
    [[nodiscard]] static DecodeResult decode(const Json& v, std::vector<T>& out) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, what));
        out.clear();
        out.reserve(v.size());
        for (const auto& element : v) {
            T item{};
            if (auto r = Codec<T>::decode(element, item); !r) return r;
            out.push_back(std::move(item));
        }
        return {};
    }
    static Json encode(const std::vector<T>& v) {
        Json array = Json::array();
        array.get_ref<Json::array_t&>().reserve(v.size());
        for (const auto& item : v) array.push_back(Codec<T>::encode(item));
        return array;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static constexpr std::string_view what = "a map";
    [[nodiscard]] static DecodeResult decode(const Json& v, std::map<std::string, T>& out) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, what));
        out.clear();
        for (const auto& [key, element] : v.items()) {
            T item{};
            if (auto r = Codec<T>::decode(element, item); !r) return r;
            out[key] = std::move(item);
        }
        return {};
    }
    static Json encode(const std::map<std::string, T>& v) {
        Json object = Json::object();
        // A map's keys are distinct: appended without the ordered object's search per key, which
        // made a large map quadratic.
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(v.size());
        for (const auto& [key, item] : v) members.emplace_back(key, Codec<T>::encode(item));
        return object;
    }
};

// Calls fn(index, field) for each field of the table, in order.
template <class Fields, class Fn>
void for_each_field(const Fields& fields, Fn&& fn) {
    std::apply(
        [&](const auto&... f) {
            std::size_t index = 0;
            (fn(index++, f), ...);
        },
        fields);
}

template <Record R>
struct Codec<R> {
    static constexpr std::size_t field_count = std::tuple_size_v<decltype(RecordInfo<R>::fields())>;

    static std::string struct_name() { return fmt::format("struct {}", RecordInfo<R>::name); }

    [[nodiscard]] static DecodeResult decode(const Json& v, R& out) {
        out = R{};
        if (v.is_object()) return decode_object(v, out);
        if (v.is_array()) return decode_array(v, out);
        return std::unexpected(invalid_type(v, struct_name()));
    }

    template <class F>
    static DecodeResult decode_member(const F& f, const Json& v, R& out) {
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        return Codec<M>::decode(v, out.*(f.member));
    }

    // Members are taken in the object's order, so the first error met is the one reported.
    [[nodiscard]] static DecodeResult decode_object(const Json& v, R& out) {
        constexpr auto fields = RecordInfo<R>::fields();
        std::array<bool, field_count> seen{};
        for (const auto& [key, value] : v.items()) {
            DecodeResult result;
            for_each_field(fields, [&](std::size_t index, const auto& f) {
                if (result && f.key == key) {
                    seen[index] = true;
                    result = decode_member(f, value, out);
                }
            });
            if (!result) return result;
        }
        std::optional<std::string_view> missing;
        for_each_field(fields, [&](std::size_t index, const auto& f) {
            if (!missing && (f.flags & kRequired) && !seen[index]) missing = f.key;
        });
        if (missing) return std::unexpected(fmt::format("missing field `{}`", *missing));
        return {};
    }

    [[nodiscard]] static DecodeResult decode_array(const Json& v, R& out) {
        const std::size_t given = v.size();
        DecodeResult result;
        for_each_field(RecordInfo<R>::fields(), [&](std::size_t index, const auto& f) {
            if (!result) return;
            if (index < given) {
                result = decode_member(f, v[index], out);
            } else if (f.flags & (kRequired | kArrayNeed)) {
                result =
                    std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                                index, struct_name(), field_count));
            }
        });
        if (!result) return result;
        if (given > field_count)
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", given));
        return {};
    }

    static Json encode(const R& value) {
        Json object = Json::object();
        // The field table's keys are distinct: appended without the ordered object's search per
        // key.
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(field_count);
        for_each_field(RecordInfo<R>::fields(), [&](std::size_t, const auto& f) {
            if (f.flags & kReadOnly) return;
            using M = std::remove_cvref_t<decltype(value.*(f.member))>;
            members.emplace_back(std::string(f.key), Codec<M>::encode(value.*(f.member)));
        });
        return object;
    }
};

}  // namespace codec_detail

// Decodes a value tree (a command argument, or a file already parsed strictly).
template <class T>
[[nodiscard]] std::expected<T, std::string> decode_json(const Json& value) {
    T out{};
    TRY(codec_detail::Codec<T>::decode(value, out));
    return out;
}

// Decodes JSON text strictly: a repeated key anywhere refuses the whole text.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode_json_text(std::string_view text) {
    auto tree = TRY(parse_json_strict(text));
    return decode_json<T>(tree);
}

template <class T>
[[nodiscard]] Json encode_json(const T& value) {
    return codec_detail::Codec<T>::encode(value);
}

}  // namespace util
