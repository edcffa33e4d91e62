#pragma once

// Compact JSON text written straight into a string, without building a tree first: for answers
// sent often or large enough that the tree's allocations and its second walk show. The bytes are
// exactly those `dump` gives for the same value (the same escapes, numbers and replacement of
// invalid UTF-8), and a listed record comes out as `dump(record_value<Json>(record))` writes it,
// members in ascending key order, so an answer can move from one way of writing to the other
// without a client seeing any difference.

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <numeric>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/json.hpp"
#include "platform/json_members.hpp"

namespace vesk::json {

// Appends values to a string; the caller opens and closes objects and arrays in a valid order,
// and the writer puts the commas and colons between them.
class TextWriter {
  public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Names the next value of the object being written.
    void key(std::string_view name);

    void string(std::string_view value);
    void boolean(bool value);
    void null();
    template <std::integral T>
    requires(!std::same_as<T, bool>) void number(T value) {
        before_value();
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
        out_.append(digits, end);
    }
    // Any other value, as the JSON library writes it.
    void library_value(const Json& value);

  private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void escaped(std::string_view text);

    std::string& out_;
    bool follows_value_ = false;  // the next value or key needs a comma before it
};

template <ListedRecord Record>
void write_record(TextWriter& writer, const Record& record);

// One member's value: a listed record through its list, an optional as its value or null, a
// vector element by element, anything without a form of its own through the JSON library.
template <class T>
void write_value(TextWriter& writer, const T& value) {
    if constexpr (ListedRecord<T>) {
        write_record(writer, value);
    } else if constexpr (std::same_as<T, std::string>) {
        writer.string(value);
    } else if constexpr (std::same_as<T, bool>) {
        writer.boolean(value);
    } else if constexpr (std::integral<T>) {
        writer.number(value);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value)
            write_value(writer, *value);
        else
            writer.null();
    } else if constexpr (detail::IsVector<T>::value) {
        writer.begin_array();
        for (const auto& element : value) write_value(writer, element);
        writer.end_array();
    } else {
        writer.library_value(Json(value));
    }
}

namespace detail {

// The positions of a record's members in its list, in ascending order of their keys: the order
// in which a plain (sorted) JSON object holds them.
template <ListedRecord Record>
consteval auto members_by_key() {
    constexpr auto members = json_members(std::type_identity<Record>{});
    constexpr std::size_t count = std::tuple_size_v<decltype(members)>;
    const auto keys = std::apply(
        [](const auto&... member) { return std::array<std::string_view, count>{member.key...}; },
        members);
    std::array<std::size_t, count> order{};
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

}  // namespace detail

// The record as an answer writes it: an object with its members in ascending key order, absent
// optional members left out and absent nullable ones null.
template <ListedRecord Record>
void write_record(TextWriter& writer, const Record& record) {
    static constexpr auto members = json_members(std::type_identity<Record>{});
    static constexpr auto order = detail::members_by_key<Record>();
    const auto write_member = [&]<class T>(const Member<Record, T>& member) {
        const T& value = record.*member.field;
        if constexpr (detail::IsOptional<T>::value) {
            if (!value && member.presence != Presence::Nullable) return;
        }
        writer.key(member.key);
        write_value(writer, value);
    };
    writer.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (write_member(std::get<order[I]>(members)), ...);
    }
    (std::make_index_sequence<order.size()>{});
    writer.end_object();
}

}  // namespace vesk::json
