// A summary table of 1,000 entities by 20 per-entity real fields, each printed with two
// decimals: building the table, filling every cell, and formatting every cell.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runtime/data_handle.h"
#include "runtime/formatter.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

// Four benchmarks share one set of entity and field handles and differ in which stages fall inside
// the timed loop: building the table, filling it, formatting it, or all three in turn. build()
// lays out the rows and columns, fill() then writes the cells, and formatAll() reads them back as
// text, so a table has to pass through them in that order. Each benchmark counts cells as its
// items, which makes the rates comparable.
constexpr int kEntities = 1000;
constexpr int kFields = 20;
// The int64_t operand makes the product 64-bit before it is multiplied by the iteration count;
// here it is 20,000 cells.
constexpr int64_t kCells = int64_t{kEntities} * kFields;

// Entities and fields are made once; a table only refers to them.
struct Handles {
    std::vector<const pwr::EntityHandle*> entities;
    std::vector<const pwr::Field*> fields;

    Handles() {
        const pwr::EntityHandle* system = pwr::EntityHandle::create("SYSTEM", nullptr);
        for (int i = 0; i < kEntities; ++i) {
            entities.push_back(pwr::EntityHandle::create("Device_" + std::to_string(i), system));
        }
        for (int f = 0; f < kFields; ++f) {
            fields.push_back(pwr::Field::create(pwr::Description("Field " + std::to_string(f), "")));
        }
    }
};

const Handles& handles() {
    // Built on the first call and kept until the program exits, so the pointers put into tables
    // stay in place between benchmarks.
    static const Handles instance;
    return instance;
}

void build(pwr::TableMessage& table) {
    const pwr::RealFormatter twoDecimals(std::string(" mW"), 0, 2);
    for (const pwr::EntityHandle* entity : handles().entities) {
        table.addEntity(entity);
    }
    for (const pwr::Field* field : handles().fields) {
        table.addField(field, pwr::DataType::REAL, twoDecimals, false);
    }
    // Comes after the last addEntity() and addField(), when the full 1,000 by 20 shape is known.
    table.createTable();
}

void fill(pwr::TableMessage& table, double base) {
    for (const pwr::EntityHandle* entity : handles().entities) {
        for (uint32_t f = 0; f < kFields; ++f) {
            // Fields are addressed by number here, in the order build() added them; with base
            // 42.0, field 3 gets 42.75.
            table.setFieldValue(entity, f, base + f * 0.25);
        }
    }
}

// The caller's string is reused for every cell, and the returned length total gives the benchmark
// a result that depends on each text.
int64_t formatAll(const pwr::TableMessage& table, std::string& text) {
    int64_t characters = 0;
    for (const pwr::EntityHandle* entity : handles().entities) {
        for (const pwr::Field* field : handles().fields) {
            bool valid = false;
            table.getFieldAsString(entity, field, text, valid);
            characters += static_cast<int64_t>(text.size());
        }
    }
    return characters;
}

void BM_CreateTable(benchmark::State& state) {
    // Creates the handles before timing starts, otherwise the first iteration would pay for them.
    handles();
    for (auto _ : state) {
        pwr::TableMessage table("Power", pwr::Quantity::power());
        build(table);
        benchmark::DoNotOptimize(table.getEntityCount());
    }
    state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_FillTable(benchmark::State& state) {
    pwr::TableMessage table("Power", pwr::Quantity::power());
    build(table);
    double base = 0.0;
    for (auto _ : state) {
        fill(table, base);
        // Runs inside the timed loop, so the fill figure includes the reset.
        table.resetData();
        base += 1.0;
    }
    state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_FormatTable(benchmark::State& state) {
    pwr::TableMessage table("Power", pwr::Quantity::power());
    build(table);
    fill(table, 1234.5);
    std::string text;
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatAll(table, text));
    }
    state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_CreateFillFormat(benchmark::State& state) {
    handles();
    std::string text;
    for (auto _ : state) {
        pwr::TableMessage table("Power", pwr::Quantity::power());
        build(table);
        fill(table, 42.0);
        benchmark::DoNotOptimize(formatAll(table, text));
    }
    state.SetItemsProcessed(state.iterations() * kCells);
}

BENCHMARK(BM_CreateTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateFillFormat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
