"""Generated street networks: already-noded segments for the demo and the
benchmark."""

import numpy as np


def city_segments(n, spacing=100.0, jitter=0.25, closed_share=0.08, courtyard_share=0.0, seed=7):
    """Streets of an n x n jittered grid of crossings, one two-vertex line per
    street segment. About `closed_share` of the segments are left out, which
    merges blocks and leaves dead ends (dangles); about `courtyard_share` of
    the blocks get a square courtyard (a hole, line id 0) in their middle.

    Returns (coords, offsets, line_ids): float64 x, y pairs, uint32 line
    starts, and the street number of every segment (rows first, then columns,
    starting at 1)."""
    rng = np.random.default_rng(seed)
    ii, jj = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    xy = np.stack([jj * spacing, ii * spacing], axis=-1).astype(np.float64)
    xy += rng.uniform(-jitter, jitter, size=xy.shape) * spacing
    node = np.arange(n * n).reshape(n, n)
    # Horizontal segments belong to row streets, vertical ones to columns.
    h_from, h_to = node[:, :-1].ravel(), node[:, 1:].ravel()
    v_from, v_to = node[:-1, :].ravel(), node[1:, :].ravel()
    h_street = ii[:, :-1].ravel() + 1
    v_street = n + jj[:-1, :].ravel() + 1
    start = np.concatenate([h_from, v_from])
    end = np.concatenate([h_to, v_to])
    street = np.concatenate([h_street, v_street]).astype(np.uint32)
    keep = rng.random(len(start)) >= closed_share
    start, end, street = start[keep], end[keep], street[keep]
    flat = xy.reshape(-1, 2)
    coords = np.empty((len(start), 2, 2))
    coords[:, 0] = flat[start]
    coords[:, 1] = flat[end]

    # Jittered streets stay within `jitter` of their grid line, so a square
    # of half-size below 0.5 - jitter around a cell centre touches none.
    cells = np.argwhere(rng.random((n - 1, n - 1)) < courtyard_share)
    centre = (cells[:, ::-1] + 0.5) * spacing
    h = (0.5 - jitter) * 0.7 * spacing
    corners = np.array([[-h, -h], [h, -h], [h, h], [-h, h]])
    ring = centre[:, None, :] + corners[None, :, :]
    yard = np.stack([ring, np.roll(ring, -1, axis=1)], axis=2).reshape(-1, 2, 2)

    coords = np.concatenate([coords, yard])
    street = np.concatenate([street, np.zeros(len(yard), dtype=np.uint32)])
    offsets = (np.arange(len(coords), dtype=np.uint32) * 2).astype(np.uint32)
    return coords.ravel(), offsets, street


def crossing_streets(k, seed=42):
    """k row and k column streets of a jittered grid, each a polyline of k
    two-vertex segments whose vertices are not the crossings: every segment
    crosses about one street of the other direction, with no shared vertex.
    About 4 k^2 segments after noding.

    Returns (coords, offsets, line_ids) as city_segments does; the street
    number is the line id."""
    rng = np.random.default_rng(seed)
    length = 10.0 * k + 10.0
    along = -10.0 + length * np.arange(k + 1) / k
    across = 10.0 * np.arange(k)[:, None] + rng.uniform(-1.0, 1.0, size=(2, k, k + 1))
    along = np.broadcast_to(along, (k, k + 1))
    rows = np.stack([along, across[0]], axis=-1)
    cols = np.stack([across[1], along], axis=-1)
    streets = np.concatenate([rows, cols])  # (2k, k + 1, 2)
    coords = np.stack([streets[:, :-1], streets[:, 1:]], axis=2).reshape(-1, 2, 2)
    line_ids = np.repeat(np.arange(1, 2 * k + 1, dtype=np.uint32), k)
    offsets = (np.arange(len(coords), dtype=np.uint32) * 2).astype(np.uint32)
    return np.ascontiguousarray(coords.ravel()), offsets, line_ids


def random_sticks(n, seed=42):
    """n segments of random direction and of length up to about 2, in a
    square sized so that each crosses about two others: about 1.45 n
    segments after noding, and few closed faces."""
    rng = np.random.default_rng(seed)
    side = np.sqrt(n) * 0.9
    start = rng.uniform(0.0, side, size=(n, 2))
    end = start + rng.uniform(-1.0, 1.0, size=(n, 2))
    coords = np.stack([start, end], axis=1)
    offsets = (np.arange(n, dtype=np.uint32) * 2).astype(np.uint32)
    return coords.ravel(), offsets, np.arange(n, dtype=np.uint32)
