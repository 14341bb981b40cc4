#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<harness>/: small valid inputs in the formats the
fixtures of the tests use, and copies of the shipped configuration. Run again after a format
change; regression inputs of findings (named regression-*) are kept as they are.

    fuzz/make_seeds.py [SAMPLE_DIR]

With SAMPLE_DIR (written by `tarvic_make_sample_map SAMPLE_DIR --points 500`) the service seeds
also hold its recorded requests on the camera frame, with their paths as the service harnesses
see them (the sample lies in "sample/" of their working directory). The history update's seed
"sample_frame_result" is the "filtered_dirt_list" of the "/tarvic_dirt_yolo" reply to the sample
frame, kept as it was written."""
import base64
import json
import os
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")


def png_chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, rows, bit_depth=8, before=b"", after=b"", extra=b""):
    """A one-channel PNG; rows are lists of integers. `before` and `after` are chunks placed before
    and after the image data, `extra` bytes the image data stream holds after the rows."""
    fmt = ">%dH" % width if bit_depth == 16 else "%dB" % width
    raw = b"".join(b"\x00" + struct.pack(fmt, *row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, bit_depth, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + before +
            png_chunk(b"IDAT", zlib.compress(raw + extra, 9)) + after + png_chunk(b"IEND", b""))


def tiff(width, height, bits, samples, big_endian=False, compression=1):
    """An uncompressed TIFF of one strip (its compression field set to `compression`)."""
    order = ">" if big_endian else "<"
    data = bytes(width * height * samples * bits // 8)
    entries = [(256, 4, width), (257, 4, height), (258, 3, bits), (259, 3, compression),
               (262, 3, 2 if samples == 3 else 1), (273, 4, 8 + 2 + 12 * 9 + 4), (277, 3, samples),
               (278, 4, height), (279, 4, len(data))]
    ifd = struct.pack(order + "H", len(entries))
    for tag, kind, value in entries:
        packed = struct.pack(order + "HH", value, 0) if kind == 3 else struct.pack(order + "I", value)
        ifd += struct.pack(order + "HHI", tag, kind, 1) + packed
    head = (b"MM\x00\x2a" if big_endian else b"II\x2a\x00") + struct.pack(order + "I", 8)
    return head + ifd + struct.pack(order + "I", 0) + data


def bmp(width, height, core=False):
    """A 24-bit BMP (BITMAPCOREHEADER when `core`; a negative height stores the rows top-down)."""
    stride = (width * 3 + 3) & ~3
    pixels = bytes(stride * abs(height))
    if core:
        info = struct.pack("<IHHHH", 12, width, abs(height), 1, 24)
    else:
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + pixels


def png_announcing(width, height):
    """A small 16-bit PNG whose header (checksum included) claims width x height pixels: a decoder
    that trusts it allocates the whole frame before finding the data short."""
    data = bytearray(png(2, 2, [[400, 400], [400, 400]], bit_depth=16))
    data[16:24] = struct.pack(">II", width, height)
    data[29:33] = struct.pack(">I", zlib.crc32(bytes(data[12:29])) & 0xFFFFFFFF)
    return bytes(data)


def progressive_jpeg(width, height, scans, scan_data=b""):
    """A grey progressive JPEG whose frame header announces width x height pixels, with `scans` DC
    scans of `scan_data` each: a decoder walks every block of the frame once per scan."""
    dqt = b"\xff\xdb\x00\x43\x00" + b"\x01" * 64
    sof = b"\xff\xc2\x00\x0b\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00"
    dht = b"\xff\xc4\x00\x14\x00\x01" + b"\x00" * 16
    sos = b"\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00"
    return b"\xff\xd8" + dqt + sof + dht + (sos + scan_data) * scans + b"\xff\xd9"


def scan_bomb():
    """A 4096 x 4096 frame of 4000 empty scans in 40 KB: seconds of decoding (far longer under
    the sanitizers) for a decoder that does not count them, within the harnesses' input size."""
    return progressive_jpeg(4096, 4096, 4000)


def b64png(width, height, value=255):
    rows = [[value if (x + y) % 3 else 0 for x in range(width)] for y in range(height)]
    return base64.b64encode(png(width, height, rows)).decode()


def write(harness, name, content):
    directory = os.path.join(CORPUS, harness)
    os.makedirs(directory, exist_ok=True)
    data = content if isinstance(content, bytes) else (
        content if isinstance(content, str) else json.dumps(content, indent=1, sort_keys=True)).encode()
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def copy_config(harness, name):
    write(harness, name, open(os.path.join(ROOT, "config", name), "rb").read())


STAMP = "2026-03-01T08:00:00+08:00"
STRATEGY = {"axis_length": 0.06, "cylinder_radius": 0.04, "enable_swept_segments": True,
            "radius": 0.04, "type": "capsule"}


def mesh_seeds():
    mesh = {"faces": [[0, 1, 2], [0, 2, 3]],
            "vertices": [[0.0, 0.0, 0.0], [0.05, 0.0, 0.0], [0.05, 0.05, 0.0], [0.0, 0.05, 0.01]]}
    faces = [{"adjacency": [1], "cl_segments": [0, 1], "facet_id": 0, "if_cleanable": True, "if_poluted": False},
             {"adjacency": [0], "cl_segments": [1], "facet_id": 0, "if_cleanable": True, "if_poluted": True}]
    traj = [{"block_name": "b1", "orig_idx": 0, "pos": [0.0, 0.0, 0.02], "traj_seq": 0},
            {"block_name": "b1", "orig_idx": 1, "pos": [0.05, 0.05, 0.02], "traj_seq": 0}]
    meta = {"capsule_radius": 0.04, "fast_format": False, "flag_downsample": True, "if_attributed": True,
            "if_traj_marked": True, "n_faces": 2, "n_vertices": 4, "remove_outliers": True,
            "traj_marking": {"build_strategy": STRATEGY, "enable_swept_segments": True,
                             "traj_build_strategies": [STRATEGY]},
            "voxel_size": -1.0}
    column = dict(STRATEGY, type="vertical_column")
    old_meta = {"capsule_radius": 0.03, "traj_marking": {"enable_connection": False}}
    column_meta = dict(meta, traj_marking={"build_strategy": column, "traj_build_strategies": [column]})
    sep = "\n#--\n"
    for name, m in (("capsule", meta), ("vertical_column", column_meta), ("old_metadata", old_meta)):
        write("mesh_load", name, sep.join(json.dumps(x) for x in (mesh, faces, traj, m)))


def history_seeds():
    contour = b64png(12, 10)
    record = {"stain_id": "0000000a", "center_3d": [0.01, 0.02, -0.03], "bbox_2d": [10, 20, 22, 30],
              "bbox_3d_min": [0.0, 0.01, -0.04], "bbox_3d_max": [0.02, 0.03, -0.02], "contour_b64": contour,
              "status": "confirmed", "lifetime_match_count": 6, "first_seen_at": STAMP, "last_seen_at": STAMP,
              "confirmed_at": STAMP, "expires_at": "2026-03-08T08:00:00+08:00"}
    normal = {"stain_id": "0000000b", "center_3d": [0.1, 0.0, 0.0], "bbox_2d": [1, 2, 3, 4], "contour_b64": "",
              "status": "normal", "lifetime_match_count": 1, "first_seen_at": STAMP, "last_seen_at": STAMP,
              "confirmed_at": "", "expires_at": ""}
    write("history_load", "two_parts", {"schema_version": 6, "updated_at": STAMP,
                                        "bodyinside": {"3": [record, normal]}, "bodyupper": {"1": [normal]}})
    write("history_load", "empty", {"schema_version": 6, "updated_at": STAMP})


def yolo_result():
    return {"success": True, "message": "ok",
            "bbox_xyxy_list": [[10, 12, 22, 22], [30, 5, 36, 9]],
            "conf_list": [0.91, 0.5], "cls_list": [3, 1], "area_list": [120, 24],
            "instance_masks": [{"input_index": 0, "width": 12, "height": 10, "mask_base64": b64png(12, 10)},
                               {"input_index": 1, "width": 6, "height": 4, "mask_base64": b64png(6, 4)}]}


def yolo_seeds():
    write("yolo_result", "two_masks", yolo_result())
    write("yolo_result", "no_masks", {"bbox_xyxy_list": [[0, 0, 64, 48]], "conf_list": [0.3], "cls_list": [2.0],
                                      "mask_b64_by_class": {"2": b64png(8, 6)}})
    write("yolo_result", "no_detections", {"success": False, "message": "no frame", "bbox_xyxy_list": None})


def image_header_seeds():
    write("image_header", "jpeg_scan_bomb", scan_bomb())
    write("image_header", "jpeg_restarts_and_stuffing",
          progressive_jpeg(16, 16, 3, b"\x12\xff\xd0\x34\xff\x00\xda\xff\xff\xd7\x56"))
    write("image_header", "png_depth", png(2, 2, [[400, 400], [400, 400]], bit_depth=16))
    write("image_header", "png_grey", png(2, 2, [[40, 40], [40, 40]]))
    write("image_header", "png_huge_header", png_announcing(20000, 20000))
    grey = [[40, 40], [40, 40]]
    text = zlib.compress(bytes(65536), 9)
    write("image_header", "png_ztxt", png(2, 2, grey, before=png_chunk(b"zTXt", b"Comment\x00\x00" + text)))
    write("image_header", "png_itxt_after_data",
          png(2, 2, grey, after=png_chunk(b"iTXt", b"Comment\x00\x01\x00en\x00\x00" + text)))
    write("image_header", "png_iccp", png(2, 2, grey, before=png_chunk(b"iCCP", b"ICC\x00\x00" + text)))
    write("image_header", "png_text", png(2, 2, grey, before=png_chunk(b"tEXt", b"Comment\x00hello")))
    write("image_header", "png_data_after_rows", png(2, 2, grey, extra=bytes(4096)))
    write("image_header", "tiff_little_endian_depth", tiff(4, 3, 16, 1))
    write("image_header", "tiff_big_endian_colour", tiff(4, 3, 8, 3, big_endian=True))
    write("image_header", "tiff_jpeg_compressed", tiff(4, 3, 8, 1, compression=7))
    write("image_header", "bmp_bottom_up", bmp(4, 3))
    write("image_header", "bmp_top_down", bmp(4, -3))
    write("image_header", "bmp_core_header", bmp(4, 3, core=True))


def config_seeds():
    for name in ("spot_config.yaml", "stain_history_config.yaml", "viz_config.yaml"):
        copy_config("yaml_config", name)
    write("yaml_config", "anchors.yaml", "base: &b {radius: 0.04, type: capsule}\n"
          "mesh_params: {voxel_size: .nan, build_strategy: *b}\nlist: [*b, *b]\n")
    copy_config("json_config", "dirty_categories.json")
    write("recommend_list", "list.yaml", "- file: path-1.yaml\n  tool_type: brush\n  cost: 1.0\n"
          "- file: path-07.yaml\n  cost: 2\n- file: a-b-3.yaml\n- file: missing-4.yaml\n- file: path-2.yaml\n")


TRANSFORM = {"translation": [0.0, 0.0, 0.45], "rotation": [0.0, 1.0, 0.0, 0.0], "format": "wxyz"}


def service_seeds():
    sample = "sample_toilet"
    write("service_tarvic_build", "sample", {"uuid": sample})
    write("service_tarvic_build", "save_dir", {"uuid": sample, "save_dir": "rebuilt/meshes"})
    write("service_tarvic_build", "unknown_uuid", {"uuid": "no_such_toilet"})
    dirts = [[[0.0, 0.02, -0.06], [0.005, 0.02, -0.06], [0.0, 0.025, -0.06]], []]
    write("service_tarvic_dirt", "bodyinside", {"uuid": sample, "toilet_state": "open", "body_part": "bodyinside",
                                                "dirts": dirts})
    write("service_tarvic_dirt", "traj_index", {"uuid": sample, "toilet_state": "open", "body_part": "bodyupper",
                                                "dirts": dirts, "traj_index": "2", "prefer_continuous": False,
                                                "solve_method": "greedy"})
    depth = base64.b64encode(png(64, 48, [[400] * 64 for _ in range(48)], bit_depth=16)).decode()
    yolo = {"uuid": sample, "toilet_state": "open", "body_part": "bodyinside", "case_name": "fuzz",
            "yolo_result": json.dumps(yolo_result()), "depth_image_base64": depth,
            "trans_camera_to_base": TRANSFORM, "trans_base_to_map": TRANSFORM, "cls_to_clean": [1, 3]}
    write("service_tarvic_dirt_yolo", "single", yolo)
    write("service_tarvic_dirt_yolo", "router", dict(yolo, body_part=["bodyinside", "bodyupper"]))
    write("service_tarvic_dirt_yolo", "huge_header_depth",
          dict(yolo, depth_image_base64=base64.b64encode(png_announcing(20000, 20000)).decode()))
    # Forty whole-frame masks on a frame of the harness's camera size: a few tens of kilobytes that
    # would become millions of points, refused before any is projected.
    width, height = 640, 480
    frame = base64.b64encode(png(width, height, [[400] * width] * height, bit_depth=16)).decode()
    whole = base64.b64encode(png(width, height, [[255] * width] * height)).decode()
    count = 40
    many = {"success": True, "message": "ok", "bbox_xyxy_list": [[0, 0, width, height]] * count,
            "conf_list": [0.9] * count, "cls_list": [3] * count, "area_list": [width * height] * count,
            "instance_masks": [{"input_index": i, "width": width, "height": height, "mask_base64": whole}
                               for i in range(count)]}
    write("service_tarvic_dirt_yolo", "many_masks", dict(yolo, yolo_result=json.dumps(many), depth_image_base64=frame))
    write("service_tarvic_dirt_yolo", "scan_bomb_inline_depth",
          dict(yolo, depth_image_base64=base64.b64encode(scan_bomb()).decode()))
    dirt = {"class_id": 3, "bbox_2d": [10, 12, 22, 22], "center_3d": [0.0, 0.02, -0.06],
            "bbox_3d_min": [-0.01, 0.01, -0.07], "bbox_3d_max": [0.01, 0.03, -0.05], "contour_b64": b64png(12, 10)}
    write("service_spot_stain_history_update", "one_dirt", {"uuid": sample, "filtered_dirt_list":
                                                            {"bodyinside": {"3": [dirt]}}})
    write("service_spot_stain_history_update", "scan_bomb_contour", {"uuid": sample, "filtered_dirt_list": {
        "bodyinside": {"3": [dict(dirt, contour_b64=base64.b64encode(scan_bomb()).decode())]}}})
    write("service_spot_stain_history_update", "empty", {"uuid": " " + sample + " ", "viz_save_dir": "viz",
                                                         "filtered_dirt_list": []})
    write("service_spot_project_image_points", "points", {"depth_path": "depth.png", "points": [[320, 240],
                                                          {"u": 10.5, "v": 3}], "transform_c_to_b": TRANSFORM,
                                                          "transform_b_to_m": TRANSFORM})
    # The harness writes these recorded tasks below its scratch directory, named through /proc.
    task = "/proc/self/cwd/scan/" + sample + "/bodyupper/20250301_093000"
    replay = "service_stain_history_offline_replay_task"
    write(replay, "task", {"task_dir": task})
    write(replay, "force_reprocess", {"task_dir": task + "/", "force_reprocess": True})
    write(replay, "failing_record", {"task_dir": "/proc/self/cwd/scan/" + sample + "/bodyupper/20250301_100000"})
    write(replay, "loop_dir", {"task_dir": task + "/1"})
    write(replay, "relative", {"task_dir": "scan/" + sample + "/bodyupper/20250301_093000"})


def pcd_header(width, height, points, encoding):
    return ("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
            "COUNT 1 1 1\nWIDTH %d\nHEIGHT %d\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA %s\n"
            % (width, height, points, encoding)).encode()


def lzf_literals(data):
    """An LZF block of literal runs only (a control byte n < 32 copies the next n + 1 bytes), as
    PCL's decompressor reads any LZF block."""
    out = b""
    for start in range(0, len(data), 32):
        chunk = data[start:start + 32]
        out += bytes([len(chunk) - 1]) + chunk
    return out


def pcd_seeds():
    """Small clouds in the three encodings PCL writes, and headers announcing more than their
    file holds (each refused before PCL sizes a buffer from it)."""
    points = [(0.01 * i, 0.02 * (i % 5), -0.001 * i * i) for i in range(20)]
    write("point_cloud_file", "ascii", pcd_header(20, 1, 20, "ascii") +
          "".join("%g %g %g\n" % p for p in points).encode())
    write("point_cloud_file", "binary", pcd_header(5, 4, 20, "binary") +
          b"".join(struct.pack("<3f", *p) for p in points))
    # PCL compresses the fields one after another: every x, then every y, then every z.
    columns = b"".join(struct.pack("<%df" % len(points), *(p[k] for p in points)) for k in range(3))
    block = lzf_literals(columns)
    write("point_cloud_file", "binary_compressed", pcd_header(20, 1, 20, "binary_compressed") +
          struct.pack("<II", len(block), len(columns)) + block)
    write("point_cloud_file", "binary_100M_points", pcd_header(100000000, 1, 100000000, "binary") + bytes(12))
    write("point_cloud_file", "ascii_more_points_than_bytes", pcd_header(1000, 1, 1000, "ascii") + b"0 0 0\n")
    write("point_cloud_file", "width_height_overflow", pcd_header(65536, 65537, 65536, "ascii") + b"0 0 0\n")
    write("point_cloud_file", "compressed_expands_too_far", pcd_header(100000, 1, 100000, "binary_compressed") +
          struct.pack("<II", 100, 1200000) + bytes(100))
    write("point_cloud_file", "points_in_the_data", pcd_header(1, 1, 1, "binary") + b"POINTS 100000000\n")


def boundary_seeds():
    """Per service harness, a valid request followed by a NUL byte and garbage, and one whose
    member holds arrays nested deeper than any reader accepts; the history store gets the same two."""
    nul_tail = b"\x00garbage"
    deep = "[" * 1000 + "]" * 1000
    for harness in os.listdir(CORPUS):
        if not harness.startswith("service_"):
            continue
        directory = os.path.join(CORPUS, harness)
        base = sorted(name for name in os.listdir(directory)
                      if not name.startswith(("regression-", "nul_tail", "deep_nesting")))[0]
        with open(os.path.join(directory, base), "rb") as source:
            text = source.read().rstrip()
        write(harness, "nul_tail", text + nul_tail)
        request = json.loads(text)
        request["deep"] = "@DEEP@"
        write(harness, "deep_nesting", json.dumps(request, indent=1, sort_keys=True).replace('"@DEEP@"', deep))
    with open(os.path.join(CORPUS, "history_load", "two_parts"), "rb") as source:
        history = source.read().rstrip()
    write("history_load", "nul_tail", history + nul_tail)
    write("history_load", "deep_nesting", history[:history.rindex(b"}")] + b', "deep": ' + deep.encode() + b"}")


def sample_seeds(sample_dir):
    """The sample's own requests, its absolute paths made relative to the harnesses' directory."""
    prefix = os.path.abspath(sample_dir).rstrip("/") + "/"

    def load(relative):
        with open(os.path.join(sample_dir, relative)) as source:
            return json.loads(source.read().replace(prefix, "sample/"))

    sample = "sample_toilet"
    frame = load("camera/dirt_yolo_request.json")
    write("service_tarvic_dirt_yolo", "sample_frame", frame)
    # A class mask is drawn on the colour frame after the plan.
    yolo = dict(frame["yolo_result"], mask_b64_by_class={"1": base64.b64encode(scan_bomb()).decode()})
    write("service_tarvic_dirt_yolo", "scan_bomb_class_mask", dict(frame, yolo_result=yolo))
    write("service_spot_project_image_points", "sample_frame", load("camera/project_image_points_request.json"))
    dirt = load("requests/dirt_open_bodyinside.json")
    # Two patches of a few points each: enough for dirty faces and a solve, small enough to mutate.
    dirt["dirts"] = [patch[:12] for patch in dirt["dirts"][:2]]
    dirt["viz_save_path"] = "viz/dirt_open_bodyinside"
    write("service_tarvic_dirt", "sample_patches", dirt)
    assert dirt["uuid"] == sample


if __name__ == "__main__":
    if len(sys.argv) > 1:
        sample_seeds(sys.argv[1])
    mesh_seeds()
    history_seeds()
    yolo_seeds()
    image_header_seeds()
    config_seeds()
    service_seeds()
    pcd_seeds()
    boundary_seeds()
