#pragma once

// A hash table keyed by entry names, for what is kept per stored item. Names and values lie side
// by side in one array (open addressing with linear probing), where a node-based map spends a heap
// block, a pointer to it, a bucket and a cached hash on every entry: with a compact name
// (entry_name.hpp) and a small value, an entry costs its own bytes over the table's load.
//
// Any insertion or erasure may move the entries: no pointer to a value outlives the next one.
//
// A name takes 17 bytes and no alignment, so an entry whose value has none either (a packed
// struct) takes no padding: an 8-byte size after a name costs 25 bytes instead of 32.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "storage/entry_name.hpp"

namespace vesk {

template <class Value>
class NameTable {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    Value* find(const EntryName& name) {
        const std::size_t slot = locate(name);
        return slot == kAbsent ? nullptr : &slots_[slot].value;
    }
    const Value* find(const EntryName& name) const {
        const std::size_t slot = locate(name);
        return slot == kAbsent ? nullptr : &slots_[slot].value;
    }
    bool contains(const EntryName& name) const { return locate(name) != kAbsent; }

    // The value of `name`, a default one added when there is none.
    Value& at_or_add(EntryName name) {
        if (const std::size_t slot = locate(name); slot != kAbsent) return slots_[slot].value;
        return slots_[add_absent(std::move(name), Value{})].value;
    }
    // Sets the value of `name`, whether or not it had one.
    void assign(EntryName name, Value value) {
        if (const std::size_t slot = locate(name); slot != kAbsent) {
            slots_[slot].value = std::move(value);
            return;
        }
        add_absent(std::move(name), std::move(value));
    }
    // Adds `name` with `value` unless it has one already; whether it was added.
    bool add(EntryName name, Value value) {
        if (locate(name) != kAbsent) return false;
        add_absent(std::move(name), std::move(value));
        return true;
    }

    // Whether there was an entry to erase.
    bool erase(const EntryName& name) {
        std::size_t hole = locate(name);
        if (hole == kAbsent) return false;
        // Backward shift: each entry after the hole that may sit there without passing its own
        // home slot moves into it, so that no lookup ever meets a gap before its entry.
        for (std::size_t next = after(hole); used_[next]; next = after(next)) {
            if (distance(home_of(slots_[next].name), next) < distance(hole, next)) continue;
            slots_[hole] = std::move(slots_[next]);
            hole = next;
        }
        slots_[hole] = Slot{};
        used_[hole] = false;
        --size_;
        // A table that emptied a lot gives its room back.
        if (slots_.size() > kSmallest && size_ < slots_.size() / 4) rehash(slots_.size() / 2);
        return true;
    }

    void clear() {
        slots_.clear();
        slots_.shrink_to_fit();
        used_.clear();
        used_.shrink_to_fit();
        size_ = 0;
    }

    // Visits every entry, in no particular order; `visit` must not change the table.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot)
            if (used_[slot]) visit(slots_[slot].name, slots_[slot].value);
    }
    // The same with the values open to change.
    template <class Visit>
    void for_each(Visit&& visit) {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot)
            if (used_[slot]) visit(std::as_const(slots_[slot].name), slots_[slot].value);
    }

  private:
    struct Slot {
        EntryName name;
        Value value{};
    };
    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    static constexpr std::size_t kSmallest = 8;

    // Any number of slots, not only powers of two: a table grows by half, so that it is never
    // less than about half full however many entries it holds.
    // The name's hash is mixed again with a salt that every rehash changes. Without it a table
    // would keep the order of its slots from one size to the next, and names erased in that order
    // (a folder's entries forgotten as they are listed) would leave the rest crowded into a few
    // long runs once the table shrinks: every later lookup and erase would walk them.
    std::size_t home_of(const EntryName& name) const {
        std::uint64_t mixed = name.hash() + salt_;
        mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
        mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
        mixed ^= mixed >> 31;
        __extension__ using Wide = unsigned __int128;
        return static_cast<std::size_t>((Wide{mixed} * slots_.size()) >> 64);
    }
    std::size_t after(std::size_t slot) const { return slot + 1 == slots_.size() ? 0 : slot + 1; }
    // Steps from `from` forward to `to`, around the end.
    std::size_t distance(std::size_t from, std::size_t to) const {
        return to >= from ? to - from : to + slots_.size() - from;
    }

    std::size_t locate(const EntryName& name) const {
        if (slots_.empty()) return kAbsent;
        for (std::size_t slot = home_of(name); used_[slot]; slot = after(slot))
            if (slots_[slot].name == name) return slot;
        return kAbsent;
    }

    std::size_t add_absent(EntryName name, Value value) {
        // At most four fifths full: beyond that, probe runs grow long.
        if ((size_ + 1) * 5 > slots_.size() * 4)
            rehash(slots_.empty() ? kSmallest : slots_.size() + slots_.size() / 2);
        std::size_t slot = home_of(name);
        while (used_[slot]) slot = after(slot);
        slots_[slot] = Slot{std::move(name), std::move(value)};
        used_[slot] = true;
        ++size_;
        return slot;
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old_slots(capacity);
        std::vector<bool> old_used(capacity);
        old_slots.swap(slots_);
        old_used.swap(used_);
        size_ = 0;
        salt_ += 0x9e3779b97f4a7c15ULL;
        for (std::size_t slot = 0; slot < old_slots.size(); ++slot)
            if (old_used[slot])
                add_absent(std::move(old_slots[slot].name), std::move(old_slots[slot].value));
    }

    std::vector<Slot> slots_;
    std::vector<bool> used_;
    std::size_t size_ = 0;
    std::uint64_t salt_ = 0;
};

// Names alone.
using NameSet = NameTable<std::monostate>;

// A size as a table's value, without alignment (see above).
struct [[gnu::packed]] UnalignedSize {
    std::uint64_t bytes = 0;
};

}  // namespace vesk
