"""Generated street networks: already-noded segments for the demo and the
benchmark."""

import numpy as np


def city_segments(n, spacing=100.0, jitter=0.25, closed_share=0.08, seed=7):
    """Streets of an n x n jittered grid of crossings, one two-vertex line per
    street segment. About `closed_share` of the segments are left out, which
    merges blocks and leaves dead ends (dangles).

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
    offsets = (np.arange(len(start), dtype=np.uint32) * 2).astype(np.uint32)
    return coords.ravel(), offsets, street
