// The sensors' lines in an SVG that crv-plot drew: each sensor's path (found by its stroke
// colour) as its pieces, each piece the number of points in it.
#pragma once

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "plot/plot.h"

namespace support {

struct SvgLines {
    int paths[plot::kSensors] = {};           // stroked paths in each sensor's colour
    std::vector<int> pieces[plot::kSensors];  // points per piece, in drawing order
};

inline SvgLines svgLines(const std::string& svg) {
    SvgLines lines;
    for (std::size_t at = svg.find("<path"); at != std::string::npos;
         at = svg.find("<path", at + 1)) {
        const std::string element = svg.substr(at, svg.find('>', at) - at);
        const std::size_t stroke = element.find("stroke:rgb(");
        const std::size_t d = element.find(" d=\"");
        if (stroke == std::string::npos || d == std::string::npos) {
            continue;
        }
        double r = 0, g = 0, b = 0;
        if (std::sscanf(element.c_str() + stroke, "stroke:rgb(%lf%%,%lf%%,%lf%%)", &r, &g, &b) !=
            3) {
            continue;
        }
        for (int i = 0; i < plot::kSensors; ++i) {
            const plot::Colour& c = plot::kSensorColours[i];
            if (std::fabs(r / 100 - c.red) > 0.005 || std::fabs(g / 100 - c.green) > 0.005 ||
                std::fabs(b / 100 - c.blue) > 0.005) {
                continue;
            }
            ++lines.paths[i];
            std::istringstream path(element.substr(d + 4, element.find('"', d + 4) - d - 4));
            // A piece is drawn step by step, each step "M from L to"; a step that starts where
            // the one before ended goes on the same piece. A closed piece ("Z") is one point,
            // after which the path's writer moves back to its start.
            std::string word, x, y, end;
            while (path >> word) {
                if (word == "M" && path >> x >> y) {
                    if (x + " " + y != end) {
                        lines.pieces[i].push_back(1);
                    }
                    end = x + " " + y;
                } else if (word == "L" && path >> x >> y) {
                    ++lines.pieces[i].back();
                    end = x + " " + y;
                }
            }
        }
    }
    return lines;
}

}  // namespace support
