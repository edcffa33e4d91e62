#pragma once

// Strict JSON reading: every record the program reads from disk, from the coordinator or from a
// client goes through here. Duplicate members are refused, integers must fit their exact width
// and sign, a float is never an integer, unknown members are ignored and a missing required
// member is reported by name with the line and column where its object ended.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace vesk::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a text may have. Parsing keeps a little per level, and
// values are copied and compared recursively, so hostile input must not choose the depth.
inline constexpr std::size_t kMaxNestingDepth = 512;

// A parsed text. Decoding errors point at where the offending value ended in the text.
class Document {
  public:
    // Refuses a raw NUL byte anywhere and nesting deeper than `kMaxNestingDepth`, besides
    // anything that is not one JSON value.
    static Result<Document> parse(std::string_view text);

    const Json& root() const { return *root_; }
    // " at line L column C" for the end of `value`, or for the end of the text when unknown.
    std::string where(const Json& value) const;

  private:
    friend class DomBuilder;
    std::string position_text(std::size_t offset) const;

    std::unique_ptr<Json> root_ = std::make_unique<Json>();
    std::string text_;
};

// The words used in a type error for the value found, e.g. `integer \`5\`` or `string "x"`.
std::string describe(const Json& value);

// Specialised below for scalars and sequences, and in json_members.hpp for records.
template <class T>
struct Decoder;

// Reads the members of one object. The first failure is kept and later reads return defaults,
// so a record is read by a straight walk over its member list followed by `finish`.
class ObjectReader {
  public:
    ObjectReader(const Document& document, const Json& value, std::string_view type_name);

    template <class T>
    T required(std::string_view key) {
        const Json* member = find(key);
        if (member == nullptr) {
            if (!error_)
                error_ = "missing field `" + std::string(key) + "`" + document_.where(value_);
            return T{};
        }
        return take<T>(*member);
    }

    // Absent means `fallback`; null is a type error, as for any other wrong type.
    template <class T>
    T get_or(std::string_view key, T fallback) {
        const Json* member = find(key);
        return member == nullptr ? fallback : take<T>(*member);
    }

    // Absent and null both mean no value.
    template <class T>
    std::optional<T> optional(std::string_view key) {
        const Json* member = find(key);
        if (member == nullptr || member->is_null()) return std::nullopt;
        return take<T>(*member);
    }

    bool has(std::string_view key) const { return find(key) != nullptr; }
    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    bool failed() const { return error_.has_value(); }
    Status finish() const {
        if (error_) return vesk::fail(*error_);
        return {};
    }

  private:
    const Json* find(std::string_view key) const;

    template <class T>
    T take(const Json& member) {
        if (error_) return T{};
        auto decoded = Decoder<T>::decode(document_, member);
        if (!decoded) {
            error_ = std::move(decoded.error());
            return T{};
        }
        return std::move(*decoded);
    }

    const Document& document_;
    const Json& value_;
    std::optional<std::string> error_;
};

std::string type_error(const Document& document, const Json& value, std::string_view expected);

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Decoder<T> {
    static Result<T> decode(const Document& document, const Json& value);
};

template <>
struct Decoder<bool> {
    static Result<bool> decode(const Document& document, const Json& value);
};

template <>
struct Decoder<double> {
    static Result<double> decode(const Document& document, const Json& value);
};

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Document& document, const Json& value);
};

// Passes a value through untouched, for members whose shape is checked elsewhere.
template <>
struct Decoder<Json> {
    static Result<Json> decode(const Document&, const Json& value) { return value; }
};

template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(const Document& document, const Json& value) {
        if (value.is_null()) return std::optional<T>{};
        auto inner = Decoder<T>::decode(document, value);
        if (!inner) return vesk::fail(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Document& document, const Json& value) {
        if (!value.is_array()) return vesk::fail(type_error(document, value, "a sequence"));
        std::vector<T> items;
        items.reserve(value.size());
        for (const Json& element : value) {
            auto item = Decoder<T>::decode(document, element);
            if (!item) return vesk::fail(std::move(item.error()));
            items.push_back(std::move(*item));
        }
        return items;
    }
};

// Decodes `value` as an object of type T, whose members `read_object` takes from the reader.
template <class T, class ReadObject>
Result<T> decode_object(const Document& document, const Json& value, ReadObject read_object) {
    if (!value.is_object())
        return vesk::fail(type_error(document, value, "struct " + std::string(T::type_name)));
    ObjectReader reader(document, value, T::type_name);
    T record = read_object(reader);
    if (auto status = reader.finish(); !status) return vesk::fail(std::move(status.error()));
    return record;
}

// Parses `text` and decodes its root as a T.
template <class T>
Result<T> read(std::string_view text) {
    auto document = Document::parse(text);
    if (!document) return vesk::fail(std::move(document.error()));
    return Decoder<T>::decode(*document, document->root());
}

// An optional value as the JSON library converts it, or JSON null when it is absent.
template <class Out = Json, class T>
Out value_or_null(const std::optional<T>& value) {
    if (!value) return Out(nullptr);
    return Out(*value);
}

// Compact text; invalid UTF-8 in strings is replaced rather than thrown.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Two-space indentation, no trailing newline.
std::string dump_pretty(const OrderedJson& value);

}  // namespace vesk::json
