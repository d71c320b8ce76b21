#!/usr/bin/env python3
"""Writes the hostile set: model and image files made to crash, hang or exhaust the readers, and a few
sound ones as controls. Nothing of it is committed; run-hostile.sh makes it afresh.

    make-hostile.py <out-folder> <folder holding base.jpg, base-progressive.jpg, base.webp, photo-48mp*.jpg>

Writes <out>/manifest.tsv: one line a case, "path<TAB>kind<TAB>expect", kind one of model, image (a
card and a cut-out input), relief (a folder); expect "ok" for a control that must load and draw, else
"refuse" (a clear error: no crash, no hang, no "wrote").
"""
import json
import os
import random
import struct
import sys
import zlib

out, bases = sys.argv[1], sys.argv[2]
repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
manifest = []
random.seed(25)


def put(rel, data, kind="model", expect="refuse", listed=True):
    path = os.path.join(out, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    if listed:
        manifest.append((rel, kind, expect))
    return path


def fifo(rel, kind="model", listed=True):
    path = os.path.join(out, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)
    if listed:
        manifest.append((rel, kind, "refuse"))


def link(rel, target, kind="model", listed=True, expect="refuse"):
    path = os.path.join(out, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)
    if listed:
        manifest.append((rel, kind, expect))


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- images ------------------------------------------------------------------------------------------

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(width, height, bits=8, colour=6, rows=None, level=9):
    """A PNG whose pixels are all zero (or `rows` bytes of raw scanlines)."""
    if rows is None:
        channels = {0: 1, 2: 3, 6: 4}[colour]
        stride = (width * channels * bits + 7) // 8
        comp = zlib.compressobj(level)
        data = b""
        line = b"\0" * (1 + stride)
        for _ in range(height):
            data += comp.compress(line)
        data += comp.flush()
    else:
        data = zlib.compress(rows, level)
    ihdr = struct.pack(">IIBBBBB", width, height, bits, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def png_header_only(width, height):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)


def sample_png(w=96, h=128):
    rows = b""
    for y in range(h):
        rows += b"\0"
        for x in range(w):
            inside = (x - w / 2) ** 2 * 4 + (y - h / 2) ** 2 < (w * w) / 4
            rows += bytes([200, 80, 40, 255] if inside else [0, 0, 0, 0])
    return png(w, h, rows=rows)


def jpeg_resized(data, width, height):
    b = bytearray(data)
    for i in range(2, len(b) - 9):
        if b[i] == 0xFF and b[i + 1] in (0xC0, 0xC1, 0xC2):
            b[i + 5:i + 7] = struct.pack(">H", height)
            b[i + 7:i + 9] = struct.pack(">H", width)
            break
    return bytes(b)


def gif_header(width, height, data=b"\x02\x02\x44\x01\x00"):
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff" +
            b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + data + b"\x3b")


def bmp_header(width, height):
    return (b"BM" + struct.pack("<IHHI", 54, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0))


def tga_header(width, height):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 8) + b"\0" * 64


base_jpg = read(os.path.join(bases, "base.jpg"))
base_prog = read(os.path.join(bases, "base-progressive.jpg"))
base_webp = read(os.path.join(bases, "base.webp"))
good_png = sample_png()

put("img/ok-card.png", good_png, "image", "ok")
put("img/ok-card.jpg", base_jpg, "image", "ok")
put("img/ok-photo-48mp.jpg", read(os.path.join(bases, "photo-48mp.jpg")), "image", "ok")
put("img/ok-photo-48mp-progressive.jpg", read(os.path.join(bases, "photo-48mp-progressive.jpg")), "image", "ok")

for w, h in [(16384, 16384), (16384, 1), (1, 16384), (65535, 65535), (0, 0), (0, 100), (20000, 20000),
             (12000, 6000), (2 ** 31 - 1, 1), (8193, 8193)]:
    put(f"img/png-header-{w}x{h}.png", png_header_only(w, h), "image")
put("img/png-1bit-16384.png", png(16384, 16384, bits=1, colour=0), "image")
put("img/png-1bit-12000x6000.png", png(12000, 6000, bits=1, colour=0), "image")
put("img/png-16bit-9000x9000.png", png_header_only(9000, 9000), "image")
# Within the header budget, made of zeros: decodes, comes out reduced, is a fully transparent card.
put("img/png-transparent-8192.png", png(8192, 8192, bits=8, colour=6, level=9), "image")
for w, h in [(16384, 16384), (16384, 4000), (65500, 65500), (0, 10), (8000, 8000), (4096, 4096)]:
    put(f"img/jpeg-claims-{w}x{h}.jpg", jpeg_resized(base_jpg, w, h), "image")
    put(f"img/jpeg-progressive-claims-{w}x{h}.jpg", jpeg_resized(base_prog, w, h), "image")
for name, data in [("jpeg", base_jpg), ("jpeg-progressive", base_prog)]:
    for n in [3, 20, 100, 400, 700, len(data) // 2, len(data) - 200, len(data) - 2]:
        put(f"img/{name}-cut-{n}.jpg", data[:n], "image")
for n in [8, 16, 33, 40, len(good_png) // 3, len(good_png) // 2, len(good_png) - 40]:
    put(f"img/png-cut-{n}.png", good_png[:n], "image")
# Only the end chunk missing: every pixel is there.
put("img/png-no-iend.png", good_png[:-12], "image", "any")
for n in [12, 20, 30, len(base_webp) // 2, len(base_webp) - 3]:
    put(f"img/webp-cut-{n}.webp", base_webp[:n], "image")
webp = bytearray(base_webp)
for i in range(12, len(webp) - 10):
    if webp[i:i + 4] == b"VP8 ":
        webp[i + 14:i + 16] = struct.pack("<H", 16383)
        webp[i + 16:i + 18] = struct.pack("<H", 16383)
        break
put("img/webp-claims-16383.webp", bytes(webp), "image")
for i in range(30):
    b = bytearray(base_jpg)
    for _ in range(8):
        b[random.randrange(2, len(b))] = random.randrange(256)
    put(f"img/jpeg-flipped-{i}.jpg", bytes(b), "image", "any")
for i in range(20):
    b = bytearray(good_png)
    for _ in range(4):
        b[random.randrange(8, len(b))] = random.randrange(256)
    put(f"img/png-flipped-{i}.png", bytes(b), "image", "any")
fifo("img/fifo.png", "image")
fifo("img/fifo.jpg", "image")
link("img/zero.png", "/dev/zero", "image")
link("img/urandom.jpg", "/dev/urandom", "image")
put("img/empty.png", b"", "image")
put("img/text.png", "just words\n", "image")

# Relief folders: front.png (and depth.png, back.png) beside each other.
put("relief/ok/front.png", good_png, listed=False)
manifest.append(("relief/ok", "relief", "ok"))
for name, make in [
    ("bomb", lambda d: put(d + "/front.png", png(16384, 16384, bits=1, colour=0), listed=False)),
    ("header", lambda d: put(d + "/front.png", png_header_only(65535, 65535), listed=False)),
    ("fifo", lambda d: fifo(d + "/front.png", listed=False)),
    ("zero", lambda d: link(d + "/front.png", "/dev/zero", listed=False)),
    ("outside", lambda d: link(d + "/front.png", os.path.join(out, "img/ok-card.png"), listed=False)),
    ("cut", lambda d: put(d + "/front.png", good_png[:200], listed=False)),
    ("jpeg-claims", lambda d: put(d + "/front.png", jpeg_resized(base_jpg, 16384, 16384), listed=False)),
]:
    make("relief/" + name)
    manifest.append(("relief/" + name, "relief", "refuse"))
for name in ["depth-fifo", "back-fifo", "depth-zero"]:
    put(f"relief/{name}/front.png", good_png, listed=False)
    if name.endswith("fifo"):
        fifo(f"relief/{name}/{name.split('-')[0]}.png", listed=False)
    else:
        link(f"relief/{name}/depth.png", "/dev/zero", listed=False)
    manifest.append(("relief/" + name, "relief", "ok"))  # the extra image is left out

tri_obj = "v 0 0 0\nv 1 0 0\nv 1 2 0\nv 0 2 0\nv 0.5 1 0.5\n"

# ---- glTF --------------------------------------------------------------------------------------------


class Gltf:
    def __init__(self):
        self.bin = bytearray()
        self.doc = {"asset": {"version": "2.0"}, "buffers": [], "bufferViews": [], "accessors": [],
                    "meshes": [], "nodes": [], "scenes": [{"nodes": [0]}], "scene": 0}

    def view(self, data):
        while len(self.bin) % 4:
            self.bin += b"\0"
        self.doc["bufferViews"].append({"buffer": 0, "byteOffset": len(self.bin), "byteLength": len(data)})
        self.bin += data
        return len(self.doc["bufferViews"]) - 1

    def floats(self, values, kind="VEC3"):
        v = self.view(struct.pack(f"<{len(values)}f", *values))
        n = len(values) // 3
        acc = {"bufferView": v, "componentType": 5126, "count": n, "type": kind}
        if kind == "VEC3":
            acc["min"] = [min(values[i::3]) for i in range(3)]
            acc["max"] = [max(values[i::3]) for i in range(3)]
        self.doc["accessors"].append(acc)
        return len(self.doc["accessors"]) - 1

    def indices(self, values):
        v = self.view(struct.pack(f"<{len(values)}H", *values))
        self.doc["accessors"].append({"bufferView": v, "componentType": 5123, "count": len(values),
                                      "type": "SCALAR"})
        return len(self.doc["accessors"]) - 1

    def glb(self, text=None):
        if text is None:
            self.doc_buffer()
            text = json.dumps(self.doc)
        text = text.encode()
        while len(text) % 4:
            text += b" "
        bin_ = bytes(self.bin)
        while len(bin_) % 4:
            bin_ += b"\0"
        body = struct.pack("<I4s", len(text), b"JSON") + text + struct.pack("<I4s", len(bin_), b"BIN\0") + bin_
        return struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body

    def doc_buffer(self):
        self.doc["buffers"] = [{"byteLength": len(self.bin)}]

    def gltf(self, uri):
        doc = dict(self.doc)
        doc["buffers"] = [{"byteLength": len(self.bin), "uri": uri}]
        return json.dumps(doc)


def figure(positions=None):
    g = Gltf()
    pos = positions or [0, 0, 0, 1, 0, 0, 1, 2, 0, 0, 2, 0, 0.5, 1, 0.5]
    prim = {"attributes": {"POSITION": g.floats(pos)}, "indices": g.indices([0, 1, 2, 0, 2, 3, 0, 1, 4])}
    g.doc["meshes"] = [{"primitives": [prim]}]
    g.doc["nodes"] = [{"mesh": 0}]
    g.doc_buffer()
    return g


put("gltf/ok-figure.glb", figure().glb(), expect="ok")
put("gltf/ok-repo-figure.glb", read(os.path.join(repo, "tests/data/models/figure.glb")), expect="ok")

# Deep JSON: arrays and objects in extras, nested far beyond any real file.
for depth in [1001, 2000, 10000, 20000, 100000, 1000000]:
    for shape, opener, closer in [("arrays", "[", "]"), ("objects", '{"a":', "}")]:
        g = figure()
        text = json.dumps(g.doc)
        nested = opener * depth + ("1" if shape == "objects" else "") + closer * depth
        text = text.replace('"nodes": [{', '"nodes": [{"extras": ' + nested + ", ", 1)
        put(f"gltf/deep-{shape}-{depth}.glb", g.glb(text))
        gl = figure()
        put(f"gltf/deep-{shape}-{depth}-text/model.bin", bytes(gl.bin), listed=False)
        gtext = gl.gltf("model.bin").replace('"nodes": [{', '"nodes": [{"extras": ' + nested + ", ", 1)
        put(f"gltf/deep-{shape}-{depth}-text/model.gltf", gtext)
put("gltf/deep-unclosed.glb", figure().glb('{"asset":{"version":"2.0"},"extras":' + "[" * 50000))
g = figure()
put("gltf/ok-extras-50.glb", g.glb(json.dumps(g.doc).replace('"nodes": [{', '"nodes": [{"extras": ' + "[" * 50 + "]" * 50 + ", ", 1)), expect="ok")

# Node graphs: cycles and chains.
for name, nodes in [
    ("self", [{"mesh": 0, "children": [0]}]),
    ("mutual", [{"mesh": 0, "children": [1]}, {"children": [0]}]),
    ("long-cycle", [{"mesh": 0, "children": [1]}] + [{"children": [i + 2]} for i in range(98)] + [{"children": [0]}]),
    ("shared-child", [{"children": [1, 1, 1]}, {"mesh": 0}]),
    ("child-out-of-range", [{"mesh": 0, "children": [7]}]),
    ("negative-child", [{"mesh": 0, "children": [-1]}]),
    ("chain-999", [{"children": [i + 1]} for i in range(998)] + [{"mesh": 0}]),
    ("chain-5000", [{"children": [i + 1]} for i in range(4999)] + [{"mesh": 0}]),
    ("chain-100000", [{"children": [i + 1]} for i in range(99999)] + [{"mesh": 0}]),
]:
    g = figure()
    g.doc["nodes"] = nodes
    put(f"gltf/nodes-{name}.glb", g.glb(), expect="any" if name in ("shared-child", "chain-999") else "refuse")

# Counts with nothing behind them, and data outside its buffer.
for name, patch in [
    ("indices-6e9", lambda d: d["accessors"][1].update(count=6_000_000_000)),
    ("indices-2e9", lambda d: d["accessors"][1].update(count=2_000_000_000)),
    ("positions-1e12", lambda d: d["accessors"][0].update(count=10 ** 12)),
    ("positions-no-view-1e9", lambda d: (d["accessors"][0].pop("bufferView"), d["accessors"][0].update(count=10 ** 9))),
    ("view-past-buffer", lambda d: d["bufferViews"][0].update(byteLength=10 ** 9)),
    ("view-offset-huge", lambda d: d["bufferViews"][0].update(byteOffset=2 ** 62)),
    ("stride-huge", lambda d: d["bufferViews"][0].update(byteStride=252)),
    ("accessor-offset", lambda d: d["accessors"][0].update(byteOffset=2 ** 40)),
    ("sparse-huge", lambda d: d["accessors"][0].update(sparse={"count": 10 ** 9, "indices": {"bufferView": 1, "componentType": 5125}, "values": {"bufferView": 0}})),
    ("primitives-100000", lambda d: d["meshes"][0].update(primitives=d["meshes"][0]["primitives"] * 100000)),
    ("materials-100000", lambda d: d.update(materials=[{}] * 100000)),
    ("mesh-missing", lambda d: d["nodes"][0].update(mesh=5)),
    ("scene-missing", lambda d: d.update(scene=9)),
    ("no-scenes", lambda d: d.update(scenes=[])),
    ("unknown-type", lambda d: d["accessors"][0].update(type="MAT9")),
]:
    g = figure()
    patch(g.doc)
    put(f"gltf/count-{name}.glb", g.glb(), expect="any" if name == "scene-missing" else "refuse")

# Vertices far out, infinite or NaN.
F = 3.4028234663852886e38
for name, extra in [("2.9e38", [2.9e38, 0, 0]), ("minus-max", [-F, -F, -F]), ("max", [F, F, F]),
                    ("1e31", [1e31, 0, 0]), ("inf", [float("inf"), 0, 0]), ("nan", [float("nan")] * 3)]:
    pos = [0, 0, 0, 1, 0, 0, 1, 2, 0, 0, 2, 0] + extra
    put(f"gltf/vertex-{name}.glb", figure(pos).glb(), expect="any" if name in ("inf", "nan") else "refuse")
put("gltf/vertex-all-nan.glb", figure([float("nan")] * 15).glb())
put("gltf/vertex-all-inf.glb", figure([float("inf")] * 15).glb())
put("gltf/vertex-point.glb", figure([1.0] * 15).glb())

# Files it refers to: FIFOs, devices, links out of the folder.
for name, make in [
    ("fifo", lambda d: fifo(d + "/data.bin", listed=False)),
    ("zero", lambda d: link(d + "/data.bin", "/dev/zero", listed=False)),
    ("urandom", lambda d: link(d + "/data.bin", "/dev/urandom", listed=False)),
    ("passwd", lambda d: link(d + "/data.bin", "/etc/passwd", listed=False)),
    ("outside", lambda d: link(d + "/data.bin", os.path.join(out, "gltf/ok-figure.glb"), listed=False)),
    ("dangling", lambda d: link(d + "/data.bin", "/nonexistent/x", listed=False)),
    ("folder", lambda d: os.makedirs(os.path.join(out, d, "data.bin"))),
]:
    g = figure()
    put(f"gltf/uri-{name}/model.gltf", g.gltf("data.bin"))
    make(f"gltf/uri-{name}")
for uri in ["../ok-figure.glb", "/etc/passwd", "file:///etc/passwd", "http://127.0.0.1:9/x.bin", "%2e%2e/x",
            "/dev/zero", "data:application/octet-stream;base64,@@@@"]:
    safe = "".join(c if c.isalnum() else "_" for c in uri)[:40]
    put(f"gltf/uri-{safe}/model.gltf", figure().gltf(uri))
for name, make in [
    ("fifo", lambda d: fifo(d + "/tex.png", listed=False)),
    ("zero", lambda d: link(d + "/tex.png", "/dev/zero", listed=False)),
    ("outside", lambda d: link(d + "/tex.png", os.path.join(out, "img/ok-card.png"), listed=False)),
    ("bomb", lambda d: put(d + "/tex.png", png(16384, 16384, bits=1, colour=0), listed=False)),
    ("header", lambda d: put(d + "/tex.png", png_header_only(16384, 16384), listed=False)),
    ("gif", lambda d: put(d + "/tex.png", gif_header(16384, 16384), listed=False)),
    ("jpeg-cut", lambda d: put(d + "/tex.png", jpeg_resized(base_jpg, 16384, 16384), listed=False)),
]:
    g = figure()
    g.doc["images"] = [{"uri": "tex.png"}]
    g.doc["textures"] = [{"source": 0}]
    g.doc["materials"] = [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}]
    g.doc["meshes"][0]["primitives"][0]["material"] = 0
    g.doc["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_0"] = g.floats([0, 0] * 5, "VEC2")
    d = f"gltf/texture-{name}"
    put(d + "/model.bin", bytes(g.bin), listed=False)
    make(d)
    # The model draws without the texture: a picture, and the texture's refusal logged.
    put(d + "/model.gltf", g.gltf("model.bin"), expect="ok")
for name, data in [("bomb", png(16384, 16384, bits=1, colour=0)), ("gif", gif_header(16384, 16384)),
                   ("bmp", bmp_header(16384, 16384)), ("tga", tga_header(65535, 65535)),
                   ("jpeg-cut", jpeg_resized(base_jpg, 16384, 16384))]:
    g = figure()
    v = g.view(data)
    g.doc["images"] = [{"bufferView": v, "mimeType": "image/png"}]
    g.doc["textures"] = [{"source": 0}]
    g.doc["materials"] = [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}]
    g.doc["meshes"][0]["primitives"][0]["material"] = 0
    put(f"gltf/embedded-{name}.glb", g.glb(), expect="ok")

# Many textures, each within the codec's budget: the model's textures together are held to theirs.
big = png(4096, 4096, bits=8, colour=6)
for name, images, materials in [("images-40", 40, 40), ("factors-200", 1, 200)]:
    g = figure()
    for i in range(images):
        g.doc.setdefault("images", []).append({"bufferView": g.view(big), "mimeType": "image/png"})
        g.doc.setdefault("textures", []).append({"source": i})
    g.doc["materials"] = [{"pbrMetallicRoughness": {"baseColorTexture": {"index": i % images},
                                                    "baseColorFactor": [1, 1, 1, 0.5 + i / 1000]}}
                          for i in range(materials)]
    prims = []
    for i in range(materials):
        p = dict(g.doc["meshes"][0]["primitives"][0])
        p["material"] = i
        prims.append(p)
    g.doc["meshes"][0]["primitives"] = prims
    put(f"gltf/textures-{name}.glb", g.glb(), expect="ok")
d = "obj/tex-many"
put(d + "/paint.mtl", "".join(f"newmtl M{i}\nKd 1 0 0\nmap_Kd t{i}.png\n" for i in range(40)), listed=False)
for i in range(40):
    put(f"{d}/t{i}.png", big, listed=False)
put(d + "/model.obj", "mtllib paint.mtl\n" + tri_obj + "vt 0 0\n" +
    "".join(f"usemtl M{i}\nf 1/1 2/1 3/1\n" for i in range(40)) + "f 1 3 4\nf 1 2 5\n", expect="ok")
put("gltf/texture-zeros-8192.glb", (lambda g: (g.doc.update(images=[{"bufferView": g.view(png(8192, 8192)), "mimeType": "image/png"}],
    textures=[{"source": 0}], materials=[{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}]),
    g.doc["meshes"][0]["primitives"][0].update(material=0), g.glb())[-1])(figure()), expect="ok")

# Truncations and flipped bytes of a sound GLB.
good = read(os.path.join(repo, "tests/data/models/figure.glb"))
for n in sorted(set([0, 4, 11, 12, 19, 20, 40, 100] + [len(good) * k // 40 for k in range(1, 40)])):
    put(f"gltf/cut-{n}.glb", good[:n])
for i in range(30):
    b = bytearray(good)
    for _ in range(6):
        b[random.randrange(0, min(len(b), 4000))] = random.randrange(256)
    put(f"gltf/flipped-{i}.glb", bytes(b), expect="any")
fifo("gltf/fifo.glb")
fifo("gltf/fifo.gltf")
link("gltf/zero.glb", "/dev/zero")
link("gltf/folder-link.glb", "/tmp")

# ---- Collada -----------------------------------------------------------------------------------------

def dae(library="", scene='<node id="ok"><instance_geometry url="#g"/></node>', controllers="", count="3",
        floats='<float_array id="pa" count="15">0 0 0 1 0 0 1 2 0 0 2 0 0.5 1 0.5</float_array>'):
    return f"""<?xml version="1.0"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
<asset><up_axis>Y_UP</up_axis></asset>
<library_geometries><geometry id="g"><mesh>
<source id="p">{floats}
<technique_common><accessor source="#pa" count="5" stride="3"><param name="X" type="float"/>
<param name="Y" type="float"/><param name="Z" type="float"/></accessor></technique_common></source>
<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
<triangles count="{count}"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2 0 2 3 0 1 4</p></triangles>
</mesh></geometry></library_geometries>
{controllers}<library_nodes>{library}</library_nodes>
<library_visual_scenes><visual_scene id="s">{scene}</visual_scene></library_visual_scenes>
<scene><instance_visual_scene url="#s"/></scene></COLLADA>
"""


geo = '<node id="ok"><instance_geometry url="#g"/></node>'
put("dae/ok.dae", dae(), expect="ok")
put("dae/ok-repo.dae", read(os.path.join(repo, "tests/data/models/animated-rotation.dae")), expect="any")
put("dae/self.dae", dae(scene=geo + '<node id="a"><instance_node url="#a"/></node>'))
put("dae/mutual.dae", dae(scene=geo + '<node id="a"><instance_node url="#b"/></node><node id="b"><instance_node url="#a"/></node>'))
put("dae/library-cycle.dae", dae('<node id="l1"><node id="l2"><instance_node url="#l1"/></node></node>',
                                 geo + '<node id="a"><instance_node url="#l1"/></node>'))
put("dae/ancestor.dae", dae(scene=geo + '<node id="a"><node id="b"><node id="c"><instance_node url="#a"/></node></node></node>'))
for n in [3, 10, 100, 1000]:
    lib = "".join(f'<node id="c{i}"><instance_node url="#c{(i + 1) % n}"/></node>' for i in range(n))
    put(f"dae/cycle-{n}.dae", dae(lib, geo + '<node id="a"><instance_node url="#c0"/></node>'))
for depth in [500, 999, 1001, 5000, 100000, 1000000]:
    nested = "<node>" * depth + '<instance_geometry url="#g"/>' + "</node>" * depth
    put(f"dae/nested-{depth}.dae", dae(scene=nested), expect="any" if depth <= 999 else "refuse")
for depth in [2000, 200000]:
    put(f"dae/elements-{depth}.dae", dae(scene=geo + "<extra>" * depth + "</extra>" * depth))
    put(f"dae/unclosed-{depth}.dae", dae(scene=geo + "<node>" * depth))
for k in [10, 17, 20, 30, 40]:
    lib = "".join(f'<node id="d{i}"><instance_node url="#d{i + 1}"/><instance_node url="#d{i + 1}"/></node>' for i in range(k))
    lib += f'<node id="d{k}"><instance_geometry url="#g"/></node>'
    put(f"dae/doubling-{k}.dae", dae(lib, '<node id="a"><instance_node url="#d0"/></node>'),
        expect="any" if k == 10 else "refuse")
bind = "<bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>"
for name, ctl in [
    ("skin-self", f'<controller id="c"><skin source="#c">{bind}</skin></controller>'),
    ("skin-mutual", f'<controller id="c"><skin source="#d">{bind}</skin></controller><controller id="d"><skin source="#c">{bind}</skin></controller>'),
    ("morph-self", '<controller id="c"><morph source="#c"/></controller>'),
    ("skin-morph-cycle", f'<controller id="c"><skin source="#d">{bind}</skin></controller><controller id="d"><morph source="#c"/></controller>'),
    ("skin-long-cycle", "".join(f'<controller id="c{i}"><skin source="#c{(i + 1) % 50}">{bind}</skin></controller>' for i in range(50)).replace('id="c0"', 'id="c"')),
]:
    put(f"dae/controller-{name}.dae", dae(scene='<node id="a"><instance_controller url="#c"/></node>',
                                          controllers=f"<library_controllers>{ctl}</library_controllers>"))
for c in ["2000000000", "4294967295", "18446744073709551615", "99999999999999999999999", "-1"]:
    put(f"dae/triangles-count-{c[:12]}.dae", dae(count=c), expect="any" if c == "-1" else "refuse")
for c in ["2000000000", "4294967295", "100000000"]:
    put(f"dae/floats-count-{c}.dae", dae(floats=f'<float_array id="pa" count="{c}">0 0 0 1 0 0 1 2 0 0 2 0 0.5 1 0.5</float_array>'))
good_dae = dae().encode()
for n in range(10, len(good_dae), len(good_dae) // 25):
    put(f"dae/cut-{n}.dae", good_dae[:n], expect="any")
put("dae/geometries-100000.dae", dae(scene=geo + "".join(f'<node><instance_geometry url="#g"/></node>' for i in range(100000))))
put("dae/materials-100000.dae", dae().replace("<library_geometries>", "<library_materials>" + "".join(
    f'<material id="m{i}"/>' for i in range(100000)) + "</library_materials><library_geometries>"))
fifo("dae/fifo.dae")
link("dae/zero.dae", "/dev/zero")

# ---- OBJ ---------------------------------------------------------------------------------------------

tri = "v 0 0 0\nv 1 0 0\nv 1 2 0\nv 0 2 0\nv 0.5 1 0.5\n"
faces = "f 1 2 3\nf 1 3 4\nf 1 2 5\n"
put("obj/ok.obj", tri + faces, expect="ok")
put("obj/ok-repo/figure-tga.obj", read(os.path.join(repo, "tests/data/models/figure-tga.obj")), expect="any")
put("obj/ok-repo/figure-tga.mtl", read(os.path.join(repo, "tests/data/models/figure-tga.mtl")), listed=False)
put("obj/ok-repo/bands.tga", read(os.path.join(repo, "tests/data/models/bands.tga")), listed=False)
for n in [100000, 10000]:
    put(f"obj/usemtl-{n}.obj", tri + "".join(f"usemtl m{i}\nf 1 2 3\n" for i in range(n)))
put("obj/usemtl-same-100000.obj", tri + "usemtl m\nf 1 2 3\n" * 100000)
put("obj/objects-100000.obj", tri + "".join(f"o g{i}\nf 1 2 3\n" for i in range(100000)))
put("obj/triangles-10m.obj", tri + "f 1 2 3\n" * 10_000_000)
put("obj/triangles-3m.obj", tri + "f 1 2 3\n" * 3_000_000)
put("obj/polygon-10m.obj", tri + "f" + " 1" * 10_000_000 + "\n")
put("obj/vertices-10m.obj", "v 0 0 0\n" * 10_000_000 + faces)
put("obj/far-vertex.obj", tri + "v 2.9e38 0 0\n" + faces + "f 1 2 6\n")
put("obj/nan-vertex.obj", "v nan nan nan\n" * 5 + faces)
put("obj/index-huge.obj", tri + "f 1 2 99999999999\n" + faces, expect="any")
put("obj/index-negative.obj", tri + "f -1 -2 -99999999\n" + faces, expect="any")
for name, make in [
    ("fifo", lambda d: fifo(d + "/paint.mtl", listed=False)),
    ("zero", lambda d: link(d + "/paint.mtl", "/dev/zero", listed=False)),
    ("outside", lambda d: link(d + "/paint.mtl", "/etc/passwd", listed=False)),
]:
    put(f"obj/mtl-{name}/model.obj", "mtllib paint.mtl\nusemtl Paint\n" + tri + faces, expect="ok")
    make(f"obj/mtl-{name}")
for name, make in [
    ("fifo", lambda d: fifo(d + "/tex.png", listed=False)),
    ("zero", lambda d: link(d + "/tex.png", "/dev/zero", listed=False)),
    ("bomb", lambda d: put(d + "/tex.png", png(16384, 16384, bits=1, colour=0), listed=False)),
    ("gif", lambda d: put(d + "/tex.png", gif_header(16384, 16384), listed=False)),
    ("tga", lambda d: put(d + "/tex.png", tga_header(65535, 65535), listed=False)),
]:
    d = f"obj/tex-{name}"
    put(d + "/paint.mtl", "newmtl Paint\nKd 1 0 0\nmap_Kd tex.png\n", listed=False)
    put(d + "/model.obj", "mtllib paint.mtl\nusemtl Paint\n" + tri + "vt 0 0\n" + faces, expect="ok")
    make(d)
fifo("obj/fifo.obj")
link("obj/zero.obj", "/dev/zero")
good_obj = (tri + faces).encode()
for n in range(1, len(good_obj), 7):
    put(f"obj/cut-{n}.obj", good_obj[:n], expect="any")

# Unknown or unreadable model names.
fifo("misc/fifo.usdz")
put("misc/empty.glb", b"")
put("misc/empty.dae", b"")
put("misc/empty.obj", b"")
os.makedirs(os.path.join(out, "misc/folder.glb"), exist_ok=True)
manifest.append(("misc/folder.glb", "model", "refuse"))

with open(os.path.join(out, "manifest.tsv"), "w") as f:
    for rel, kind, expect in manifest:
        f.write(f"{rel}\t{kind}\t{expect}\n")
print(len(manifest), "cases in", out)
