/*
 * Turns a stage into its caption, adding a percentage only for sculpting with a known fraction.
 */
#include "pipeline/PipelineStage.hpp"

#include <cstdio>

namespace nodlet {

std::string PipelineStage::caption() const {
    switch (kind_) {
    case Kind::payment:
        return "Waiting for payment\u2026";
    case Kind::studying:
        return "Studying your photos\u2026";
    case Kind::painting:
        return "Painting your face\u2026";
    case Kind::sculpting: {
        std::string text = "Sculpting in 3D\u2026";
        if (fraction_) {
            char percent[64];
            // "%%" prints one percent sign, and snprintf cuts the text to the buffer however large
            // the fraction is.
            std::snprintf(percent, sizeof percent, " %.0f%%", *fraction_ * 100.0);
            text += percent;
        }
        return text;
    }
    case Kind::finishing:
        break;
    }
    return "Adding the spring\u2026";
}

} // namespace nodlet
