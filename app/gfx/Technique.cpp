/*
 * Looks up targets and passes by name and checks that a technique's references resolve. Lookups
 * return the first match or null, and the pointer aims into the vector, so adding or removing
 * elements can invalidate it.
 */
#include "gfx/Technique.hpp"

#include <algorithm>

namespace nodlet {

const TechniqueTarget* Technique::target(const std::string& name) const {
    auto it = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.name == name; });
    return it == targets.end() ? nullptr : &*it;
}

const TechniquePass* Technique::pass(const std::string& name) const {
    auto it = std::find_if(passes.begin(), passes.end(), [&](const auto& p) { return p.name == name; });
    return it == passes.end() ? nullptr : &*it;
}

TechniquePass* Technique::pass(const std::string& name) {
    // Reuses the const search; dropping const is allowed because this overload runs on a non-const
    // object.
    return const_cast<TechniquePass*>(static_cast<const Technique&>(*this).pass(name));
}

void Technique::validate() const {
    // "DEPTH" gets no exception here, so it is refused unless a target is declared under that
    // name.
    auto known = [&](const std::string& name) { return name == "COLOR" || target(name) != nullptr; };
    for (const auto& p : passes) {
        if (!known(p.output))
            throw TechniqueError("Technique pass \"" + p.name + "\" writes the unknown target \"" + p.output +
                                 "\"");
        // Scene passes skip these checks, so their inputs are not examined.
        if (p.draw == PassDraw::quad) {
            if (p.fragmentSource.empty())
                throw TechniqueError("Technique pass \"" + p.name + "\" has no fragment shader");
            for (const auto& [sampler, input] : p.inputs)
                if (!known(input))
                    throw TechniqueError("Technique pass \"" + p.name + "\" reads the unknown target \"" +
                                         input + "\"");
        }
    }
}

} // namespace nodlet
