// parts_plan.h - a long reading split into parts: which sub-ranges, in what
// order, with which command and file name each. Pure: nothing is sent and
// no file touched, so the plan is the same in every run of the same job.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.h"

// One part of a job.
struct Part {
    std::string command;    // the reading's ordinary command for the sub-range
    std::string file_name;  // "0001-0010.txt", "000001-000010.txt", "20210125-20210131.txt"
    std::string range;      // for the operator: "CRZ 0001 a 0010", "COO 000601 a 000700",
                            // "25/01/2021 a 31/01/2021"
};

class PartsPlan {
public:
    enum class Unit { crz, coo, days };

    // The range [first, last] (numbers, or days since the epoch) in parts
    // of `size`; `kind` ('C' or 'S') for the fiscal memory, `cutoff` (a
    // date as the printer takes it) for the detail tape by COO.
    PartsPlan(int entry, Unit unit, long first, long last, long size, char kind, std::string cutoff);

    int entry() const { return entry_; }
    // Parts in all; the last may be shorter than the others.
    std::size_t count() const;
    // Part k, from 0, in ascending order.
    Part part(std::size_t k) const;
    // The job in its canonical words, dates resolved ("0" as today is
    // written out): the same job gives the same text on any day.
    std::string arguments() const;

private:
    int entry_;
    Unit unit_;
    long first_, last_, size_;
    char kind_;
    std::string cutoff_;
};

// The job of `--partes N`: `job` is mf-crz, mf-data, mfd-coo or mfd-data,
// `values` its INICIAL FINAL [CORTE] as typed, `parts` the N as typed.
// nullopt with `error` (one sentence, Portuguese without accents) when the
// job cannot be split so.
std::optional<PartsPlan> plan_parts(const std::string &job, const std::vector<std::string> &values,
                                    bool simplified, const std::string &parts, TodayFunction today,
                                    std::string &error);
