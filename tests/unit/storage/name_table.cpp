#include "storage/name_table.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Names of both forms: packed ids with a suffix and names kept as text.
std::string name_number(std::uint32_t number) {
    char id[37];
    std::snprintf(id, sizeof id, "5a5a5a5a-0000-4000-8000-%012x", number / 3);
    switch (number % 3) {
        case 0:
            return std::string(id) + ".json";
        case 1:
            return std::string(id) + ".data";
        default:
            return "name " + std::to_string(number);
    }
}

void expect_same_as(const NameTable<std::uint64_t>& table,
                    const std::map<std::string, std::uint64_t>& model) {
    ASSERT_EQ(table.size(), model.size());
    std::map<std::string, std::uint64_t> visited;
    table.for_each([&](const EntryName& name, std::uint64_t value) {
        EXPECT_TRUE(visited.emplace(name.text(), value).second) << name.text();
    });
    EXPECT_EQ(visited, model);
}

// Many insertions, changes and erasures in a small range of names, so that probe runs grow, wrap
// around the end of the table and are shifted back by erasures, and the table grows and shrinks.
TEST(NameTable, AgreesWithAnOrderedMapThroughEveryChange) {
    NameTable<std::uint64_t> table;
    std::map<std::string, std::uint64_t> model;
    std::mt19937 random(26);
    for (int round = 0; round < 40'000; ++round) {
        // The range widens and then narrows again, so that the table must grow and shrink.
        const std::uint32_t range = round < 20'000 ? 64 + round / 8 : 64 + (40'000 - round) / 8;
        const std::string name = name_number(random() % range);
        const std::uint64_t value = random();
        switch (random() % 5) {
            case 0:
                table.assign(EntryName(name), value);
                model[name] = value;
                break;
            case 1:
                EXPECT_EQ(table.add(EntryName(name), value), model.emplace(name, value).second);
                break;
            case 2:
                table.at_or_add(EntryName(name)) += value;
                model[name] += value;
                break;
            default:
                EXPECT_EQ(table.erase(EntryName(name)), model.erase(name) == 1) << name;
                break;
        }
        const auto found = model.find(name);
        const std::uint64_t* value_found = table.find(EntryName(name));
        ASSERT_EQ(value_found != nullptr, found != model.end()) << name;
        if (value_found) {
            EXPECT_EQ(*value_found, found->second);
        }
        if (round % 1000 == 0) expect_same_as(table, model);
    }
    expect_same_as(table, model);
    for (const auto& [name, value] : model) EXPECT_TRUE(table.erase(EntryName(name)));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(EntryName(name_number(0))), nullptr);
}

TEST(NameTable, ValuesCanBeChangedInPlaceAndTheTableCleared) {
    NameTable<std::string> table;
    for (std::uint32_t number = 0; number < 100; ++number)
        table.assign(EntryName(name_number(number)), "value");
    table.for_each([](const EntryName& name, std::string& value) { value = name.text(); });
    for (std::uint32_t number = 0; number < 100; ++number)
        EXPECT_EQ(*table.find(EntryName(name_number(number))), name_number(number));
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.contains(EntryName(name_number(1))));
    EXPECT_TRUE(table.add(EntryName(name_number(1)), "again"));
    EXPECT_EQ(*table.find(EntryName(name_number(1))), "again");
}

}  // namespace
}  // namespace vesk
