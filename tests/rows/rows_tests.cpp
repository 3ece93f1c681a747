// Every host starts a control at its row's initial value and sends it when a
// user puts the control back there. Sending a row's initial value after
// "clear" must therefore leave the class exactly as "clear" leaves it: the
// record byte for byte, in both chains. A row that says its class starts
// below the range (a harmonic that is off) must really differ once its
// lowest value is sent, or the flag is wrong.
#include "+compand~/compand~.h"
#include "class_rows.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using plusfx::standin::Chain;

// The record's bytes, and those of the tables it holds that a setter
// rebuilds. +compand~'s "clear" writes its knee bounds as fixed constants
// (the lower one just below 0.01), where the threshold's handler derives
// them from the threshold: those three fields are left out, and the gain
// table they shape is compared instead, entry by entry.
std::vector<unsigned char> bytesOf(const plusfx::standin::Instance& x) {
    const auto* p = static_cast<const unsigned char*>(x.record());
    std::vector<unsigned char> bytes(p, p + x.recordSize());
    if (x.className() == "+compand~") {
        const auto* c = static_cast<const t_compand*>(x.record());
        std::memset(bytes.data() + offsetof(t_compand, kneeLower), 0, 3 * sizeof(float));
        const auto* table = reinterpret_cast<const unsigned char*>(c->gainTable);
        bytes.insert(bytes.end(), table, table + gainEntries * sizeof(float));
    }
    return bytes;
}
static_assert(offsetof(t_compand, kneeLowerDb) ==
              offsetof(t_compand, kneeLower) + 2 * sizeof(float));

struct Case {
    const plusfx::class_rows::Class* c;
    Chain chain;
};

class EveryClass : public ::testing::TestWithParam<Case> {};

TEST_P(EveryClass, InitialValuesAreWhatClearLeaves) {
    const auto [c, chain] = GetParam();
    auto x = harness::make(c->name);
    ASSERT_TRUE(x);
    ASSERT_TRUE(x->dsp(chain, 48000, 64));
    for (const plusfx::class_rows::Row& row : c->rows) {
        SCOPED_TRACE(row.message);
        x->message("clear");
        const auto cleared = bytesOf(*x);
        ASSERT_TRUE(x->message(row.message, row.initial));
        EXPECT_EQ(harness::errors(), std::vector<std::string>{});
        EXPECT_EQ(bytesOf(*x) == cleared, !row.startsBelow) << "initial " << row.initial;
    }
    harness::posts();  // rmsDetect posts the mode it chose
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const plusfx::class_rows::Class& c : plusfx::class_rows::classes)
        for (Chain chain : {Chain::Bits64, Chain::Older}) out.push_back({&c, chain});
    return out;
}

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.c->name;
    name = name.substr(1, name.size() - 2);
    return name + (info.param.chain == Chain::Bits64 ? "_64" : "_older");
}

INSTANTIATE_TEST_SUITE_P(Rows, EveryClass, ::testing::ValuesIn(cases()), nameOf);

}  // namespace
