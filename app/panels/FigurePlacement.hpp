#pragma once
// What the settings window asks of every figure on screen when it applies the placement: the layer
// (not lifted, applied at once) and whether the head watches the cursor. The figure controller adopts it.
#include "state/DesktopLayer.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace nodlet {

class FigurePlacement {
  public:
    virtual ~FigurePlacement() = default;
    /// Sets the layer, clears the lift and applies the layer to the window, then assigns look-at-cursor
    /// (which stores the preference and, when off, sends the head back to rest).
    virtual void applyPlacement(DesktopLayer layer, bool lookAtCursor) = 0;
};

/// The figures currently on screen, asked afresh on every use.
using FigureList = std::function<std::vector<std::shared_ptr<FigurePlacement>>()>;

} // namespace nodlet
