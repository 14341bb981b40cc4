// A small bowl whose trajectory coverage is known, and dirt patches on it, for the dirt solver
// and its node adapters: a ring of 16 points halfway up the bowl (blocks layer_1 and layer_2,
// pose indexes 100..115) and a ring of 8 points near the rim (block rim, pose indexes
// 200..207); the bottom of the bowl is covered by neither.
#pragma once

#include <string>
#include <vector>

#include "tarvic/mesh/tarvic.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_test
{

/// A patch of w x h points, one in each 1 mm cell (so its area is w * h / 100 cm²), on the bowl
/// surface around relative radius s and angle theta.
tarvic_ns::Tarvic::DirtCloud bowlPatch(double s, double theta, int w, int h);

/// A square patch on the middle ring.
inline tarvic_ns::Tarvic::DirtCloud ringPatch(double theta, int cells = 8) { return bowlPatch(0.5, theta, cells, cells); }

/// A dirt record of one class whose class text is the id.
tarvic_ns::DirtCloudMeta dirtMeta(int class_id, int severity = 1);

/// The bowl with both rings marked; the middle ring's points take `ring_blocks` in turn.
tarvic_ns::Tarvic makeRingMesh(const std::vector<std::string> & ring_blocks = {"layer_1", "layer_2"});

}  // namespace tarvic_test
