import struct, json, math, base64, sys
# A capsule-like figure: a UV sphere stretched to 1 unit tall, u around, v from bottom to top.
seg, rings = 12, 8
pos, nrm, uv, idx = [], [], [], []
for r in range(rings+1):
    t = r / rings            # 0 bottom .. 1 top
    phi = math.pi * (1 - t)  # pi at bottom
    for s in range(seg+1):
        u = s / seg
        th = 2*math.pi*u
        x, y, z = math.sin(phi)*math.cos(th), math.cos(phi), math.sin(phi)*math.sin(th)
        pos += [0.3*x, 0.5 + 0.5*y, 0.3*z]
        nrm += [x, y, z]
        uv += [u, 1 - t]      # glTF: v down from the top of the image
for r in range(rings):
    for s in range(seg):
        a = r*(seg+1)+s; b = a+seg+1
        idx += [a, a+1, b, a+1, b+1, b]
def blob(fmt, data): return struct.pack('<%d%s' % (len(data), fmt), *data)
P, N, T, I = blob('f', pos), blob('f', nrm), blob('f', uv), blob('H', idx)
img = open(sys.argv[2], 'rb').read()
parts = [P, N, T, I, img]
offs, buf = [], b''
for p in parts:
    offs.append(len(buf)); buf += p
    while len(buf) % 4: buf += b'\0'
nv = len(pos)//3
xs, ys, zs = pos[0::3], pos[1::3], pos[2::3]
gl = {
 "asset": {"version": "2.0", "generator": "hand"},
 "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0, "name": "figure"}],
 "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3, "material": 0}]}],
 "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}, "metallicFactor": 0.0, "roughnessFactor": 0.8}}],
 "textures": [{"source": 0, "sampler": 0}], "samplers": [{"magFilter": 9729, "minFilter": 9729}],
 "images": [{"bufferView": 4, "mimeType": "image/png"}],
 "accessors": [
  {"bufferView": 0, "componentType": 5126, "count": nv, "type": "VEC3", "min": [min(xs),min(ys),min(zs)], "max": [max(xs),max(ys),max(zs)]},
  {"bufferView": 1, "componentType": 5126, "count": nv, "type": "VEC3"},
  {"bufferView": 2, "componentType": 5126, "count": nv, "type": "VEC2"},
  {"bufferView": 3, "componentType": 5123, "count": len(idx), "type": "SCALAR"}],
 "bufferViews": [
  {"buffer": 0, "byteOffset": offs[0], "byteLength": len(P), "target": 34962},
  {"buffer": 0, "byteOffset": offs[1], "byteLength": len(N), "target": 34962},
  {"buffer": 0, "byteOffset": offs[2], "byteLength": len(T), "target": 34962},
  {"buffer": 0, "byteOffset": offs[3], "byteLength": len(I), "target": 34963},
  {"buffer": 0, "byteOffset": offs[4], "byteLength": len(img)}],
 "buffers": [{"byteLength": len(buf)}],
}
js = json.dumps(gl, separators=(',', ':')).encode()
while len(js) % 4: js += b' '
out = struct.pack('<III', 0x46546C67, 2, 12 + 8 + len(js) + 8 + len(buf))
out += struct.pack('<II', len(js), 0x4E4F534A) + js + struct.pack('<II', len(buf), 0x004E4942) + buf
open(sys.argv[1], 'wb').write(out)
# The same figure as OBJ (v up from the bottom of the image, as OBJ has it).
with open(sys.argv[3], 'w') as f:
    f.write("mtllib %s.mtl\n" % sys.argv[3].rsplit('/',1)[-1][:-4])
    for k in range(nv): f.write("v %.3f %.3f %.3f\n" % tuple(pos[3*k:3*k+3]))
    for k in range(nv): f.write("vt %.3f %.3f\n" % (uv[2*k], 1 - uv[2*k+1]))
    for k in range(nv): f.write("vn %.3f %.3f %.3f\n" % tuple(nrm[3*k:3*k+3]))
    f.write("usemtl bands\n")
    for t in range(0, len(idx), 3):
        a, b, c = idx[t]+1, idx[t+1]+1, idx[t+2]+1
        f.write("f %d/%d/%d %d/%d/%d %d/%d/%d\n" % (a,a,a,b,b,b,c,c,c))
