// Inside the drawing library: the proleptic Gregorian calendar's arithmetic, for any year a
// log can name (0000 to 9999) and the days around them.
#pragma once

#include <cstdint>

namespace plot {

// a / b rounded down (b > 0), for the years before 1 AD as for the others.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

// Days from 1 January 1970 to a date (month 1 to 12, day 1 to 31).
inline std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;  // the year counted from March, so the leap day comes last
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t ofEra = year - era * 400;
    const std::int64_t ofYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    return era * 146097 + ofEra * 365 + ofEra / 4 - ofEra / 100 + ofYear - 719468;
}

}  // namespace plot
