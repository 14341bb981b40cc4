// Throughput of the triangle coverage tests on faces of a synthetic bowl, shapes placed so that
// about half of the tests succeed (a mix of early-exit misses and full six-point hits).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "support/bowl_surface.hpp"
#include "tarvic/coverage/intersecter.hpp"

namespace
{

using tarvic_ns::Cylinder;
using tarvic_ns::Intersecter;
using tarvic_ns::Sphere;
using tarvic_ns::SweptVerticalColumnSegment;
using tarvic_ns::Triangle;
using V = Eigen::Vector3d;

// Length of each list in Workload. runTests indexes triangles and shapes up to this count without
// checking their sizes.
constexpr std::size_t kPairs = 4096;

// Parallel lists: entry i of each shape list was placed near triangles[i], so reordering or
// filtering one list alone would break the pairs and change the share of hits.
struct Workload
{
  std::vector<Triangle> triangles;
  std::vector<Sphere> spheres;
  std::vector<Cylinder> cylinders;
  std::vector<SweptVerticalColumnSegment> columns;
};

const Workload & workload()
{
  // Built once, on the first call, and shared by all benchmarks. The fixed seed gives each run of
  // the same binary the same pairs, so timings stay comparable.
  static const Workload w = [] {
      Workload out;
      const auto bowl = tarvic_test::makeBowlSurfaceWithFaceCount(50000);
      std::mt19937 rng(2024);
      // The upper bound of this distribution is inclusive, hence the - 1. A face may be drawn more
      // than once.
      std::uniform_int_distribution<std::size_t> face(0, bowl.faces.size() - 1);
      std::normal_distribution<double> jitter(0.0, 1.0);
      for (std::size_t i = 0; i < kPairs; ++i) {
        const Eigen::Vector3i & f = bowl.faces[face(rng)];
        const Triangle tri{bowl.vertices[f[0]], bowl.vertices[f[1]], bowl.vertices[f[2]]};
        out.triangles.push_back(tri);
        const V centroid = (tri[0] + tri[1] + tri[2]) / 3.0;
        // Tool a few centimetres away from the face: radius 4 cm, offsets around that size.
        const V offset(jitter(rng) * 0.025, jitter(rng) * 0.025, jitter(rng) * 0.025);

        Sphere s;
        s.center = centroid + offset;
        s.radius = 0.04;
        // The box that exactly encloses the sphere, 8 cm along each edge. BM_IntersectBox tests
        // against it, so it must follow the radius.
        s.bounds = {s.center - V(0.04, 0.04, 0.04), s.center + V(0.04, 0.04, 0.04)};
        out.spheres.push_back(s);

        Cylinder c;
        c.start = centroid + offset;
        // Normalising three normal draws gives a direction with no preferred axis; the axis is
        // then 5 cm long.
        c.end = c.start + V(jitter(rng), jitter(rng), jitter(rng)).normalized() * 0.05;
        // Height and direction are derived from the end points so that the four fields agree. The
        // height is about 0.05, so the division below does not meet zero.
        c.height = (c.end - c.start).norm();
        c.direction = (c.end - c.start) / c.height;
        c.radius = 0.03;
        out.cylinders.push_back(c);

        SweptVerticalColumnSegment sc;
        sc.start = centroid + offset;
        // The sweep is mostly sideways: its typical size is 3 cm along x and y, but only 1 cm
        // along z.
        sc.end = sc.start + V(jitter(rng) * 0.03, jitter(rng) * 0.03, jitter(rng) * 0.01);
        sc.radius = 0.04;
        sc.height = 0.06;
        out.columns.push_back(sc);
      }
      return out;
    }();
  return w;
}

// Times one test over all pairs. The shapes must come from workload(), because shapes[i] is tested
// against triangles[i] of that same object. The test is a template parameter, so the compiler can
// inline the lambda and the loop is not charged for an indirect call.
template<typename Shape, typename Test>
void runTests(benchmark::State & state, const std::vector<Shape> & shapes, Test test)
{
  const Workload & w = workload();
  const Intersecter checker;
  std::size_t hits = 0;
  for (auto _ : state) {
    // Reset on each pass, so the share below describes one pass over the pairs and not the sum of
    // them all.
    hits = 0;
    for (std::size_t i = 0; i < kPairs; ++i) {
      hits += test(checker, w.triangles[i], shapes[i]) ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  // One item is one triangle against one shape: 10 iterations count as 40,960 items, and the
  // reported rate is tests per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPairs));
  // For example, 2,048 hits out of 4,096 pairs give 0.5. A share far from that shifts the mix of
  // early exits and full tests, and with it the timing.
  state.counters["hit_share"] = static_cast<double>(hits) / kPairs;
}

void BM_CoveredBySphere(benchmark::State & state)
{
  // Evaluating workload() for the argument builds the data before the loop starts, so its cost is
  // not timed.
  runTests(state, workload().spheres,
    [](const Intersecter & c, const Triangle & t, const Sphere & s) {
      return c.ifCoveredBySphere(t, s);
    });
}
BENCHMARK(BM_CoveredBySphere);

void BM_CoveredByCylinder(benchmark::State & state)
{
  runTests(state, workload().cylinders,
    [](const Intersecter & c, const Triangle & t, const Cylinder & s) {
      return c.ifCoveredByCylinder(t, s);
    });
}
BENCHMARK(BM_CoveredByCylinder);

void BM_CoveredBySweptVerticalColumn(benchmark::State & state)
{
  runTests(state, workload().columns,
    [](const Intersecter & c, const Triangle & t, const SweptVerticalColumnSegment & s) {
      return c.ifCoveredBySweptVerticalColumnSegment(t, s);
    });
}
BENCHMARK(BM_CoveredBySweptVerticalColumn);

// Uses the same pairs as BM_CoveredBySphere, so the two times and hit shares can be compared
// directly.
void BM_IntersectSphere(benchmark::State & state)
{
  runTests(state, workload().spheres,
    [](const Intersecter & c, const Triangle & t, const Sphere & s) {
      return c.ifIntersectSphere(t, s);
    });
}
BENCHMARK(BM_IntersectSphere);

// The boxes have no list of their own; they are read from the bounds of the spheres.
void BM_IntersectBox(benchmark::State & state)
{
  runTests(state, workload().spheres,
    [](const Intersecter & c, const Triangle & t, const Sphere & s) {
      return c.ifIntersectBbox(t, s.bounds);
    });
}
BENCHMARK(BM_IntersectBox);

}  // namespace

BENCHMARK_MAIN();
