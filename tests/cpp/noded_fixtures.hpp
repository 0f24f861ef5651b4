// Generated linework that is already noded: a jittered grid of cells, each
// cell empty or holding one feature (a diagonal, a free-standing square, a
// square inside a square, or a hanging segment). No two segments cross and
// no hole touches its shell. Shared by tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "types.hpp"

namespace fixtures {

struct GridStats {
  size_t cells = 0;        // bounded faces of the bare grid
  size_t diagonals = 0;    // each splits a cell in two
  size_t squares = 0;      // free-standing squares (one more face each)
  size_t nested = 0;       // squares inside squares (two more faces each)
};

// `n` x `n` cells of size 1, corners jittered by up to 0.15; the segments come
// shuffled and in random directions.
inline std::vector<tessark::Line3D> jittered_grid(size_t n, uint64_t seed, GridStats* stats = nullptr) {
  using tessark::Coord3D;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.15, 0.15);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Coord3D> corner((n + 1) * (n + 1));
  for (size_t j = 0; j <= n; ++j)
    for (size_t i = 0; i <= n; ++i) corner[j * (n + 1) + i] = {i + jitter(rng), j + jitter(rng), unit(rng)};
  auto at = [&](size_t i, size_t j) { return corner[j * (n + 1) + i]; };

  std::vector<tessark::Line3D> out;
  auto add = [&](Coord3D a, Coord3D b) { out.push_back({a, b, 0}); };
  auto square = [&](double cx, double cy, double half) {
    const double angle = unit(rng) * 1.5;
    Coord3D p[4];
    for (int k = 0; k < 4; ++k) {
      const double t = angle + k * 1.5707963267948966;
      const double r = half * (0.9 + 0.1 * unit(rng));
      p[k] = {cx + r * std::cos(t), cy + r * std::sin(t), 0.0};
    }
    for (int k = 0; k < 4; ++k) add(p[k], p[(k + 1) % 4]);
  };

  GridStats s;
  s.cells = n * n;
  for (size_t j = 0; j <= n; ++j)
    for (size_t i = 0; i < n; ++i) add(at(i, j), at(i + 1, j));
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i <= n; ++i) add(at(i, j), at(i, j + 1));
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < n; ++i) {
      const double cx = i + 0.5, cy = j + 0.5;
      switch (rng() % 6) {
        case 1:
          add(at(i, j), at(i + 1, j + 1));
          ++s.diagonals;
          break;
        case 2:
          square(cx, cy, 0.2);
          ++s.squares;
          break;
        case 3:
          square(cx, cy, 0.25);
          square(cx, cy, 0.1);
          ++s.nested;
          break;
        case 4: {
          const Coord3D c = at(i + 1, j);
          add(c, {c.x + 0.3 * (cx - c.x), c.y + 0.3 * (cy - c.y), 0.0});
          break;
        }
        default:
          break;
      }
    }
  }
  for (tessark::Line3D& l : out)
    if (rng() & 1) std::swap(l.start, l.end);
  std::shuffle(out.begin(), out.end(), rng);
  for (size_t k = 0; k < out.size(); ++k) out[k].line_id = static_cast<uint32_t>(k + 1);
  if (stats) *stats = s;
  return out;
}

// `n` x `n` groups of 1 to 4 concentric star-shaped rings (16 to 39 vertices
// each, radii far enough apart that no two rings meet): every ring but the
// innermost bounds a polygon with one hole. Returns the ring count too.
inline std::vector<tessark::Line3D> nested_rings(size_t n, uint64_t seed, size_t* rings = nullptr) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<tessark::Line3D> out;
  size_t count = 0;
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < n; ++i) {
      const double cx = 10.0 * i + 5.0, cy = 10.0 * j + 5.0;
      const size_t layers = 1 + rng() % 4;
      for (size_t l = 0; l < layers; ++l) {
        const double base = 4.0 - l;  // 4, 3, 2, 1: each ring within +-0.3 of its base
        const size_t k = 16 + rng() % 24;
        std::vector<tessark::Coord3D> p(k);
        for (size_t v = 0; v < k; ++v) {
          const double t = 6.283185307179586 * (v + 0.5 * unit(rng)) / k;
          const double r = base + 0.3 * (2 * unit(rng) - 1);
          p[v] = {cx + r * std::cos(t), cy + r * std::sin(t), 0.0};
        }
        for (size_t v = 0; v < k; ++v) out.push_back({p[v], p[(v + 1) % k], 0});
        ++count;
      }
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  for (size_t k = 0; k < out.size(); ++k) out[k].line_id = static_cast<uint32_t>(k + 1);
  if (rings) *rings = count;
  return out;
}

}  // namespace fixtures
