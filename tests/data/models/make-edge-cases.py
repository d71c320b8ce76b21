import struct, json
class G:
    def __init__(s): s.bin=b''; s.j={"asset":{"version":"2.0"},"bufferViews":[],"accessors":[]}
    def view(s, data):
        off=len(s.bin); s.bin+=data
        while len(s.bin)%4: s.bin+=b'\0'
        s.j["bufferViews"].append({"buffer":0,"byteOffset":off,"byteLength":len(data)}); return len(s.j["bufferViews"])-1
    def acc(s, fmt, vals, ctype, typ, count, extra=None):
        v=s.view(struct.pack('<%d%s'%(len(vals),fmt),*vals))
        a={"bufferView":v,"componentType":ctype,"count":count,"type":typ}
        if extra: a.update(extra)
        s.j["accessors"].append(a); return len(s.j["accessors"])-1
    def f3(s, vals):
        xs,ys,zs=vals[0::3],vals[1::3],vals[2::3]
        return s.acc('f',vals,5126,"VEC3",len(vals)//3,{"min":[min(xs),min(ys),min(zs)],"max":[max(xs),max(ys),max(zs)]})
    def write(s, path):
        s.j["buffers"]=[{"byteLength":len(s.bin)}]
        js=json.dumps(s.j).encode()
        while len(js)%4: js+=b' '
        out=struct.pack('<III',0x46546C67,2,28+len(js)+len(s.bin))+struct.pack('<II',len(js),0x4E4F534A)+js+struct.pack('<II',len(s.bin),0x004E4942)+s.bin
        open(path,'wb').write(out)
def box(g, x0=-0.3,x1=0.3,y0=0,y1=1,z0=-0.2,z1=0.2):
    p=[];idx=[]
    c=[(x,y,z) for x in (x0,x1) for y in (y0,y1) for z in (z0,z1)]
    for v in c: p+=list(v)
    faces=[(0,1,3,2),(4,6,7,5),(0,4,5,1),(2,3,7,6),(0,2,6,4),(1,5,7,3)]
    for a,b,cc,d in faces: idx+=[a,b,cc,a,cc,d]
    return p, idx
import math, struct
inf=float('inf')
# (a) a box whose positions hold infinities
g=G(); p,idx=box(g); p[0]=inf  # one back corner
pa=g.acc('f',p,5126,"VEC3",8,{"min":[-0.3,0,-0.2],"max":[0.3,1,0.2]})
ia=g.acc('H',idx,5123,"SCALAR",len(idx))
g.j.update({"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":pa},"indices":ia}]}]})
g.write('infinite-box.glb')
# (b) a skinned quad: two joints, the mesh node carries the skin
g=G()
p=[-0.5,0,0, 0.5,0,0, 0.5,1,0, -0.5,1,0]
pa=g.f3(p); ia=g.acc('H',[0,1,2,0,2,3],5123,"SCALAR",6)
ja=g.acc('B',[0,1,0,0]*2+[1,0,0,0]*2,5121,"VEC4",4)
wa=g.acc('f',[1,0,0,0]*2+[1,0,0,0]*2,5126,"VEC4",4)
ident=[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]
ib=[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,-0.5,0,1]
iba=g.acc('f',ident+ib,5126,"MAT4",2)
g.j.update({"scene":0,"scenes":[{"nodes":[0,1]}],
 "nodes":[{"mesh":0,"skin":0,"scale":[0,0,0]},{"children":[2]},{"translation":[0,0.5,0]}],
 "skins":[{"inverseBindMatrices":iba,"joints":[1,2]}],
 "meshes":[{"primitives":[{"attributes":{"POSITION":pa,"JOINTS_0":ja,"WEIGHTS_0":wa},"indices":ia}]}]})
g.write('skinned-quad.glb')
# (c) morph targets on several primitives
g=G()
prims=[]
for k in range(2):
    p,idx=box(g, -0.3+0.3*k, 0.0+0.3*k, 0.5*k, 0.5+0.5*k)
    pa=g.f3(p); ia=g.acc('H',idx,5123,"SCALAR",len(idx))
    ta=g.f3([0,0.1,0]*8)
    prims.append({"attributes":{"POSITION":pa},"indices":ia,"targets":[{"POSITION":ta}]})
g.j.update({"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],"meshes":[{"primitives":prims,"weights":[0.5]}]})
g.write('morph-targets.glb')
# (d) a quad lying flat, as a default plane comes out of a Z-up modeller
g=G()
pa=g.f3([-0.5,0,-0.5, 0.5,0,-0.5, 0.5,0,0.5, -0.5,0,0.5]); ia=g.acc('H',[0,2,1,0,3,2],5123,"SCALAR",6)
g.j.update({"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":pa},"indices":ia}]}]})
g.write('flat-quad.glb')
