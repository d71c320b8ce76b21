import struct, json, math, sys
d = open(sys.argv[1], 'rb').read()
n = struct.unpack('<I', d[12:16])[0]
j = json.loads(d[20:20+n]); binlen = struct.unpack('<I', d[20+n:24+n])[0]
buf = bytearray(d[28+n:28+n+binlen])
off, rot, sc = (0.25, -0.5), math.pi / 2, (2.0, 0.5)
c, s = math.cos(rot), math.sin(rot)
# The extension's matrix, as its GLSL states it: column-major mat3(c, s, 0, -s, c, 0, 0, 0, 1).
def forward(u, v):
    u, v = u * sc[0], v * sc[1]
    u, v = c * u - s * v, s * u + c * v
    return u + off[0], v + off[1]
def inverse(u, v):
    u, v = u - off[0], v - off[1]
    u, v = c * u + s * v, -s * u + c * v
    return u / sc[0], v / sc[1]
bv = j["bufferViews"][j["accessors"][2]["bufferView"]]
o = bv["byteOffset"]
for k in range(bv["byteLength"] // 8):
    u, v = struct.unpack_from('<ff', buf, o + 8 * k)
    a, b = inverse(u, v)
    assert abs(forward(a, b)[0] - u) < 1e-5
    struct.pack_into('<ff', buf, o + 8 * k, a, b)
j["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]["extensions"] = {
    "KHR_texture_transform": {"offset": list(off), "rotation": rot, "scale": list(sc)}}
j["extensionsUsed"] = ["KHR_texture_transform"]
j["asset"]["generator"] = "texture transform of the plain figure"
js = json.dumps(j, separators=(',', ':')).encode()
while len(js) % 4: js += b' '
out = struct.pack('<III', 0x46546C67, 2, 28 + len(js) + len(buf))
out += struct.pack('<II', len(js), 0x4E4F534A) + js + struct.pack('<II', len(buf), 0x004E4942) + bytes(buf)
open(sys.argv[2], 'wb').write(out)
