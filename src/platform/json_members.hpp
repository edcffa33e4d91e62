#pragma once

// Records whose members are listed once, in their stored order, and read and written from that
// one list, so the reader and the writer cannot drift apart. A record type R has a
// `static constexpr std::string_view type_name` and lists its members with a function
// `json_members(std::type_identity<R>)` next to its definition, returning a tuple of `Member`s.
// Such a record is read wherever a value is decoded (`json::read<R>`, a member of another record,
// an element of a vector); records nested in a member (directly, in a vector or in an optional)
// are written through their own lists.
//
// Written into an ordered object the members keep the list's order (the stored form); into a
// plain object they come out in ascending key order.
//
// Besides a field of the record, a member may be a field of a part the record groups some of its
// members in (the object itself stays flat), and a member may accept other spellings when read.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json.hpp"

namespace vesk::json {

enum class Presence {
    Required,   // absent fails the read
    Defaulted,  // absent keeps the value a new record starts with; null is still a type error
    Optional,   // absent or null reads as none; none is left out of the written object
    Nullable    // absent or null reads as none; none is written as null
};

template <class Record, class T, std::size_t Aliases>
struct AliasedMember;

// A member of `Record` held in `field`.
template <class Record, class T>
struct Member {
    std::string_view key;
    T Record::*field;
    Presence presence;

    // The same member, read under any of `aliases` as well; naming two spellings at once is as
    // wrong as naming one member twice. `key` stays the written name and the one in messages.
    template <std::convertible_to<std::string_view>... Aliases>
    constexpr AliasedMember<Record, T, sizeof...(Aliases)> also_read_as(Aliases... aliases) const {
        return {key, field, presence, {std::string_view(aliases)...}};
    }
};

template <class Record, class T, std::size_t Aliases>
struct AliasedMember {
    std::string_view key;
    T Record::*field;
    Presence presence;
    std::array<std::string_view, Aliases> aliases;
};

// A member held in `field` of the part `part` of `Record`.
template <class Record, class Part, class T>
struct PartMember {
    std::string_view key;
    Part Record::*part;
    T Part::*field;
    Presence presence;
};

template <class Record, class T>
constexpr Member<Record, T> required_member(std::string_view key, T Record::*field) {
    return {key, field, Presence::Required};
}

template <class Record, class T>
constexpr Member<Record, T> defaulted_member(std::string_view key, T Record::*field) {
    return {key, field, Presence::Defaulted};
}

template <class Record, class Part, class T>
constexpr PartMember<Record, Part, T> required_member(std::string_view key, Part Record::*part,
                                                      T Part::*field) {
    return {key, part, field, Presence::Required};
}

template <class Record, class Part, class T>
constexpr PartMember<Record, Part, T> defaulted_member(std::string_view key, Part Record::*part,
                                                       T Part::*field) {
    return {key, part, field, Presence::Defaulted};
}

template <class Record, class T>
constexpr Member<Record, std::optional<T>> optional_member(std::string_view key,
                                                           std::optional<T> Record::*field) {
    return {key, field, Presence::Optional};
}

template <class Record, class T>
constexpr Member<Record, std::optional<T>> nullable_member(std::string_view key,
                                                           std::optional<T> Record::*field) {
    return {key, field, Presence::Nullable};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Where `member` keeps its value in `record` (const or not).
template <class Record, class MemberKind>
decltype(auto) value_in(Record& record, const MemberKind& member) {
    if constexpr (requires { member.part; })
        return (record.*member.part.*member.field);
    else
        return (record.*member.field);
}

// The spelling `reader` finds the member under: its key, or the one alias the object uses.
template <class MemberKind>
std::string_view spelling_in(ObjectReader& reader, const MemberKind& member) {
    if constexpr (requires { member.aliases; }) {
        std::optional<std::string_view> found;
        const auto look_for = [&](std::string_view spelling) {
            if (!reader.has(spelling)) return;
            if (found) reader.fail("duplicate field `" + std::string(member.key) + "`");
            found = spelling;
        };
        look_for(member.key);
        for (std::string_view alias : member.aliases) look_for(alias);
        return found.value_or(member.key);
    } else {
        return member.key;
    }
}

}  // namespace detail

// A path is read from and written as the string of its bytes.
template <>
struct Decoder<std::filesystem::path> {
    static Result<std::filesystem::path> decode(const Document& document, const Json& value) {
        auto text = Decoder<std::string>::decode(document, value);
        if (!text) return vesk::fail(std::move(text.error()));
        return std::filesystem::path(std::move(*text));
    }
};

template <class T>
concept ListedRecord = requires {
    json_members(std::type_identity<T>{});
    { T::type_name } -> std::convertible_to<std::string_view>;
};

// Fills a `Record` from the object being read, member by member in the list's order.
template <ListedRecord Record>
Record read_members(ObjectReader& reader) {
    Record record;
    const auto read_one = [&](const auto& member) {
        auto& value = detail::value_in(record, member);
        using T = std::remove_cvref_t<decltype(value)>;
        const std::string_view key = detail::spelling_in(reader, member);
        if constexpr (detail::IsOptional<T>::value)
            value = reader.optional<typename T::value_type>(key);
        else if (member.presence == Presence::Required)
            value = reader.required<T>(key);
        else
            value = reader.get_or<T>(key, std::move(value));
    };
    std::apply([&](const auto&... members) { (read_one(members), ...); },
               json_members(std::type_identity<Record>{}));
    return record;
}

template <ListedRecord T>
struct Decoder<T> {
    static Result<T> decode(const Document& document, const Json& value) {
        return decode_object<T>(document, value, read_members<T>);
    }
};

template <class Out = OrderedJson, ListedRecord Record>
Out record_value(const Record& record);

// One member's value: a listed record through its list, a vector element by element, a path as
// its bytes, anything else as the JSON library converts it.
template <class Out, class T>
Out member_value(const T& value) {
    if constexpr (ListedRecord<T>) {
        return record_value<Out>(value);
    } else if constexpr (std::same_as<T, std::filesystem::path>) {
        return Out(value.native());
    } else if constexpr (detail::IsVector<T>::value) {
        Out out = Out::array();
        for (const auto& element : value) out.push_back(member_value<Out>(element));
        return out;
    } else {
        return Out(value);
    }
}

// The record as a JSON object: `OrderedJson` for the stored form, `Json` for an answer.
template <class Out, ListedRecord Record>
Out record_value(const Record& record) {
    Out out = Out::object();
    const auto write_one = [&](const auto& member) {
        const auto& value = detail::value_in(record, member);
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (detail::IsOptional<T>::value) {
            if (value)
                out[std::string(member.key)] = member_value<Out>(*value);
            else if (member.presence == Presence::Nullable)
                out[std::string(member.key)] = nullptr;
        } else {
            out[std::string(member.key)] = member_value<Out>(value);
        }
    };
    std::apply([&](const auto&... members) { (write_one(members), ...); },
               json_members(std::type_identity<Record>{}));
    return out;
}

// The stored form as text: compact, members in the list's order.
template <ListedRecord Record>
std::string record_text(const Record& record) {
    return dump(record_value<OrderedJson>(record));
}

}  // namespace vesk::json
