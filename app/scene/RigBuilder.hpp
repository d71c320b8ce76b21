#pragma once
// The figure controller's rig builder: which builder makes a figure from a model source. It needs no
// controller state and no toolkit, so the command line and the desktop controller share it, and it may
// run on any thread (the desktop runs it on a background worker).
#include "scene/AssetLocator.hpp"
#include "scene/NodletRig.hpp"

#include <memory>
#include <optional>
#include <string>

namespace nodlet::RigBuilder {

/// Builds the rig for a model source; the first rule that applies wins:
/// - no source: the first blank-figure asset that exists (which then follows the rules below), or the
///   procedural sample figure when there is none;
/// - a folder holding "front.png": a relief (a flat figure);
/// - a file whose extension is png, jpg, jpeg or heic in any letter case: a flat card cut out at
///   threshold 24;
/// - anything else: the model loader.
/// Throws what the builder or the rig throws, unchanged: CardModel::Failure, ModelLoader::LoadError,
/// ModelLoader::ReadError, Files::FileError, RigError.
std::shared_ptr<NodletRig> makeRig(const std::optional<std::string>& source,
                                   std::optional<float> neckOverride);
/// The same with the blank-figure assets looked up in `roots`.
std::shared_ptr<NodletRig> makeRig(const std::optional<std::string>& source,
                                   std::optional<float> neckOverride, const AssetLocator::Roots& roots);

} // namespace nodlet::RigBuilder
