// The cosine of the C library, four arguments at a time.
//
// The reweighting weight cos^2(sqrt(d / dmax2 (pi/2)^2)) decides which
// colours the coarse levels hold, and near-ties between labels make the
// pictures depend on its last bit. A faster cosine must therefore return
// exactly what std::cos returns. This one follows, for arguments in
// [0, pi/2], the algorithm of the GNU C library's cosine (versions 2.28 and
// later) in its fused multiply-add build, which the library picks on
// processors with AVX2 and FMA: the argument is rounded to a multiple of
// 1/128 (xi), and cos(xi + t) is sin(xi), cos(xi) from a table plus short
// polynomials in t, added in a fixed order of fused operations.
//
//   t = x - xi below 0.85546875:  cos(xi) + (ccs - s ssn - c cs - s sn)
//   beyond: a + da = pi/2 - x in two parts (106 bits), and sin(a + da),
//           by a Taylor polynomial when a < 0.126, else from the table.
//
// Whether the library at hand computes the same is not taken on trust:
// cosines_match_library() compares both on arguments spread over every
// branch and table row, and the caller uses this code only if they agree.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define SPOT_HAVE_COSINE4 1
#endif

namespace spot::sbinfilt_detail {

#if defined(SPOT_HAVE_COSINE4)

// sin(k/128) and cos(k/128), k = 0 .. 110, each as the double nearest to
// it and the double nearest to the remainder.
alignas(32) inline constexpr double sincos_table[111][4] = {
    {0x0.0p+0, 0x0.0p+0, 0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.fffeaaaaeeeefp-8, -0x1.e45e2ec67b77cp-62, 0x1.fffc000155552p-1, 0x1.f4a01a0196daep-55},
    {0x1.fffaaaaeeeed5p-7, -0x1.2ab639a9f0776p-63, 0x1.fff000155549fp-1, 0x1.28a28a03a5ef3p-55},
    {0x1.7ff7001033255p-6, 0x1.efe2b51527336p-64, 0x1.ffdc006bff7e6p-1, 0x1.ae6dae86977bdp-55},
    {0x1.ffeaaaeeee86fp-6, -0x1.cd406fb224ae2p-60, 0x1.ffc00155527d3p-1, -0x1.3b54492d89b5bp-55},
    {0x1.3feb2b12d45d5p-5, 0x1.4ec54203d1c11p-60, 0x1.ff9c03414a7bap-1, 0x1.991f4be6c59bfp-57},
    {0x1.7fdc01032fba9p-5, -0x1.599bdf46e997ap-59, 0x1.ff7006bfdf99fp-1, -0x1.8b3b560648d5fp-56},
    {0x1.bfc6d78586dacp-5, 0x1.8e4fd03dbf236p-62, 0x1.ff3c0c8103a31p-1, 0x1.4856dbddc0e66p-56},
    {0x1.ffaaaeeed4edbp-5, -0x1.2d16d32684b69p-59, 0x1.ff0015549f4d3p-1, 0x1.328387b99426fp-55},
    {0x1.1fc343d808befp-4, -0x1.f3d32e6f3be4fp-58, 0x1.febc222a8ef9fp-1, 0x1.7934934f54c77p-58},
    {0x1.3facb12d1755bp-4, -0x1.921915299468bp-58, 0x1.fe7034129ef6fp-1, -0x1.cbf4337c96f97p-57},
    {0x1.5f911fd10b737p-4, -0x1.0184f02be9102p-58, 0x1.fe1c4c3c873ebp-1, -0x1.5a9c9057c4a02p-60},
    {0x1.7f701032550e4p-4, 0x1.afc2d1800501ap-60, 0x1.fdc06bf7e6b9bp-1, 0x1.31902b535f8dbp-55},
    {0x1.9f4902d55d1f9p-4, 0x1.2696d7eac1dc1p-58, 0x1.fd5c94b43e000p-1, -0x1.2e768cb4f92f9p-57},
    {0x1.bf1b78568391dp-4, 0x1.e91841dea4cc8p-58, 0x1.fcf0c800e99b1p-1, 0x1.ea3d786d186acp-57},
    {0x1.dee6f16c1cce6p-4, -0x1.50f8e2fb71673p-59, 0x1.fc7d078d1bc88p-1, 0x1.075d2447db685p-55},
    {0x1.feaaeee86ee36p-4, -0x1.afcb2bcc6f03bp-59, 0x1.fc015527d5bd3p-1, 0x1.b68f35094efb8p-55},
    {0x1.0f3378ddd71d1p-3, 0x1.d8468724f0f9ep-57, 0x1.fb7db2bfe0695p-1, 0x1.21dadf4f65ab1p-55},
    {0x1.1f0d3d7afceafp-3, -0x1.6ef95099769a5p-57, 0x1.faf22263c4bd3p-1, -0x1.52ace133a2769p-58},
    {0x1.2ee285e4ab88fp-3, -0x1.e4d0f05dee058p-57, 0x1.fa5ea641c36f2p-1, 0x1.04da6ed17cc7cp-59},
    {0x1.3eb312c5d66cbp-3, 0x1.47d666b66cb91p-57, 0x1.f9c340a7cc428p-1, 0x1.c5b6b063b7462p-55},
    {0x1.4e7ea4dc5f27bp-3, 0x1.949db2ac072fcp-58, 0x1.f91ff40374d01p-1, -0x1.7d03f4d3a9e4cp-57},
    {0x1.5e44fcfa126f3p-3, -0x1.6f443063f89b6p-57, 0x1.f874c2e1eecf6p-1, -0x1.c6514e1332b16p-55},
    {0x1.6e05dc05a4d4cp-3, -0x1.32c5c8b81c919p-66, 0x1.f7c1afeffde24p-1, -0x1.8f55bc47540b1p-56},
    {0x1.7dc102fbaf2b5p-3, 0x1.5ab50e23c97c3p-59, 0x1.f706bdf9ece1cp-1, -0x1.698c80c36dcb4p-55},
    {0x1.8d7632efaa944p-3, -0x1.20fa262cbb953p-57, 0x1.f643efeb82acdp-1, 0x1.6b00ac1fe28acp-56},
    {0x1.9d252d0cec312p-3, 0x1.9c43d80b1137dp-58, 0x1.f57948cff6797p-1, 0x1.e3a0d3e03b1d4p-57},
    {0x1.accdb297a0765p-3, -0x1.9883b57d6cdeap-58, 0x1.f4a6cbd1e3a79p-1, 0x1.13df0edaebb57p-55},
    {0x1.bc6f84edc6199p-3, 0x1.9c1a56a7b0cabp-57, 0x1.f3cc7c3b3d16ep-1, -0x1.21a3ad28a3494p-57},
    {0x1.cc0a6588289a3p-3, -0x1.868d09bc87c6bp-57, 0x1.f2ea5d753ffedp-1, 0x1.cc4215f56d583p-55},
    {0x1.db9e15fb5a5d0p-3, -0x1.32e20d6cc6fc2p-57, 0x1.f20073086649fp-1, 0x1.b940416c1984bp-56},
    {0x1.eb2a57f8ae5a3p-3, -0x1.0be06af572cebp-57, 0x1.f10ec09c5873bp-1, 0x1.d9072762c1283p-55},
    {0x1.faaeed4f31577p-3, -0x1.15d88508e32b8p-57, 0x1.f01549f7deea1p-1, 0x1.d3c1e99e5cafdp-55},
    {0x1.0515cbf65155cp-2, -0x1.9b8c29dfd8ec7p-56, 0x1.ef141300d2f26p-1, -0x1.2aa1b08ded372p-55},
    {0x1.0cd00cef36436p-2, -0x1.9fb0a0c93e2b4p-56, 0x1.ee0b1fbc0f11cp-1, -0x1.bfd2380bbc3b1p-59},
    {0x1.14861aa94ddebp-2, -0x1.be881b5b615a4p-57, 0x1.ecfa744d5efa1p-1, -0x1.56d0a4af541d0p-58},
    {0x1.1c37d64c6b876p-2, 0x1.46076fe0dcff4p-56, 0x1.ebe214f76efa8p-1, -0x1.02f9f12ba543ep-55},
    {0x1.23e52111aaf36p-2, -0x1.4f080334eff18p-56, 0x1.eac2061bbaf4fp-1, 0x1.2c1d53e94658dp-57},
    {0x1.2b8ddc43eb49fp-2, 0x1.1553899f2d807p-57, 0x1.e99a4c3a7cd83p-1, -0x1.2264b1bc53ce8p-55},
    {0x1.3331e94049f87p-2, 0x1.e0cb6b40c302cp-56, 0x1.e86aebf29a9edp-1, 0x1.9397afdbb58a7p-55},
    {0x1.3ad129769d3d8p-2, 0x1.03d550487839ap-63, 0x1.e733ea0193d40p-1, -0x1.6428b3546ce13p-55},
    {0x1.426b7e69ee697p-2, -0x1.f09c75705c59fp-56, 0x1.e5f54b436e9d0p-1, 0x1.7eb0fd02fc8bcp-55},
    {0x1.4a00c9b0f3d20p-2, 0x1.823ba6bb08eadp-56, 0x1.e4af14b2a449cp-1, -0x1.68ca02e8a6833p-55},
    {0x1.5190ecf68a77ap-2, 0x1.b357155eef0f3p-56, 0x1.e3614b680d6a5p-1, -0x1.27793aa015237p-56},
    {0x1.591bc9fa2f597p-2, 0x1.7c74bac3fe0cbp-57, 0x1.e20bf49acd6c1p-1, -0x1.660aec7ef636bp-58},
    {0x1.60a1429078775p-2, 0x1.b1fd80ba89133p-58, 0x1.e0af15a03dbcep-1, 0x1.fe8e702771ae6p-58},
    {0x1.682138a38d7f7p-2, -0x1.d889202444aadp-56, 0x1.df4ab3ebd875ep-1, -0x1.e2d8a7e6736c4p-55},
    {0x1.6f9b8e33a0255p-2, 0x1.42bc14ee9da0dp-56, 0x1.ddded50f228d6p-1, -0x1.e80c8d42ba2bfp-57},
    {0x1.7710255764214p-2, -0x1.6ead7314bb6cep-57, 0x1.dc6b7eb995912p-1, 0x1.4b364776dcd35p-58},
    {0x1.7e7ee03c86d4ep-2, -0x1.b63bcdabf5af2p-56, 0x1.daf0b6b888e83p-1, 0x1.a249e2b5e5ceap-55},
    {0x1.85e7a12826949p-2, 0x1.8a40e9b5face0p-56, 0x1.d96e82f71a9dcp-1, 0x1.ff61bd5d2039dp-55},
    {0x1.8d4a4a774992fp-2, 0x1.44a02ea766326p-56, 0x1.d7e4e97e17b4ap-1, -0x1.3b770352bed94p-57},
    {0x1.94a6be9f546c5p-2, -0x1.69ce13e683f58p-56, 0x1.d653f073e4040p-1, -0x1.76236434bec37p-55},
    {0x1.9bfce02e80510p-2, 0x1.09e39a320b0a4p-56, 0x1.d4bb9e1c619e0p-1, 0x1.f34bb77858f61p-55},
    {0x1.a34c91cc50ccap-2, -0x1.a310e3b50cecdp-58, 0x1.d31bf8d8d7c06p-1, 0x1.e60dd3089cbddp-56},
    {0x1.aa95b63a09277p-2, -0x1.6293eb13c0381p-57, 0x1.d1750727d94f0p-1, 0x1.0d52b1ec1a48ep-55},
    {0x1.b1d8305321617p-2, -0x1.ae242cb99f519p-56, 0x1.cfc6cfa52ad9fp-1, 0x1.8b5b5508f2a0dp-55},
    {0x1.b913e30dbac43p-2, -0x1.e38ad2f6c3ff1p-56, 0x1.ce115909a82e5p-1, 0x1.1f139bb31109ap-55},
    {0x1.c048b17b140a3p-2, 0x1.19fe6757e9fa7p-57, 0x1.cc54aa2b2972ep-1, 0x1.4ee162ba83a98p-57},
    {0x1.c7767ec7fd19ep-2, -0x1.eb14d1a3d5826p-58, 0x1.ca90c9fc67d0bp-1, -0x1.46a81485e3462p-57},
    {0x1.ce9d2e3d4a51fp-2, -0x1.2fc8a12dae298p-57, 0x1.c8c5bf8ce1a84p-1, 0x1.ab3d1a1590123p-56},
    {0x1.d5bca34047661p-2, 0x1.28a44a75fc29cp-56, 0x1.c6f39208be53bp-1, -0x1.741dbfbaadb42p-55},
    {0x1.dcd4c15329c9ap-2, 0x1.0d4c6e171fd9ap-56, 0x1.c51a48b8b175ep-1, -0x1.1bbb43b9aa880p-57},
    {0x1.e3e56c1582a69p-2, -0x1.0a4821099f88fp-58, 0x1.c339eb01ddd81p-1, -0x1.caaf5ee82c5c0p-55},
    {0x1.eaee8744b05f0p-2, -0x1.789b43c9b027dp-58, 0x1.c1528065b7d50p-1, -0x1.892111312e828p-55},
    {0x1.f1eff6bc4f97bp-2, 0x1.17212f8a7525cp-56, 0x1.bf641081e7536p-1, 0x1.b7bd71628a9a1p-55},
    {0x1.f8e99e76abc97p-2, 0x1.9d950af2d00a3p-58, 0x1.bd6ea310294f5p-1, 0x1.31bbcc88c109dp-56},
    {0x1.ffdb628d2f57ap-2, 0x1.f4a992e905b6ap-57, 0x1.bb723fe630f32p-1, 0x1.72bd2452d0a39p-56},
    {0x1.0362939c69955p-1, -0x1.2d8cd78397b01p-55, 0x1.b96eeef58840ep-1, 0x1.45a3cc78fade0p-58},
    {0x1.06d3686946e5bp-1, 0x1.3f5ae4538ff1bp-55, 0x1.b764b84b704c2p-1, -0x1.f5848c21b389bp-55},
    {0x1.0a4021e9e1001p-1, -0x1.6f643a13914f6p-55, 0x1.b553a410c104ep-1, 0x1.8ff7947027a15p-58},
    {0x1.0da8b26b5672ep-1, -0x1.a58def0bee909p-55, 0x1.b33bba89c8948p-1, 0x1.ea6a51d1f6ca9p-55},
    {0x1.110d0c4b69c3bp-1, 0x1.d918998809981p-55, 0x1.b11d04162a4c6p-1, 0x1.1dd561efbc0c2p-56},
    {0x1.146d21f8b7f82p-1, 0x1.bf9535e2739a8p-56, 0x1.aef78930bd275p-1, -0x1.f836279746f94p-56},
    {0x1.17c8e5f2eedb0p-1, 0x1.35e57102e2488p-57, 0x1.accb526f69de5p-1, 0x1.8fb6a8dd6b6ccp-55},
    {0x1.1b204acb02fddp-1, -0x1.f190c70cbb5fep-58, 0x1.aa98688308913p-1, -0x1.b83d607cd5072p-63},
    {0x1.1e7343236574cp-1, 0x1.22a3fa4f41d5ap-56, 0x1.a85ed4373e02dp-1, 0x1.9be06385ec792p-57},
    {0x1.21c1c1b0394cfp-1, 0x1.e5b324b23aa31p-58, 0x1.a61e9e72586afp-1, 0x1.58330e2fd453fp-55},
    {0x1.250bb93788bbbp-1, 0x1.ea3d02457bccep-56, 0x1.a3d7d0352bdcfp-1, -0x1.68dbaeca19669p-55},
    {0x1.28511c917a067p-1, -0x1.01df1d9a16b70p-55, 0x1.a18a729aee445p-1, 0x1.95e25736c0357p-60},
    {0x1.2b91dea88421ep-1, -0x1.fa371db216ab0p-55, 0x1.9f368ed912f85p-1, -0x1.1d200c5791606p-55},
    {0x1.2ecdf279a3082p-1, 0x1.d3557e0e7e37ep-55, 0x1.9cdc2e3f25e5cp-1, 0x1.3f99112993f62p-55},
    {0x1.32054b148bc4fp-1, 0x1.f6b42095a135bp-55, 0x1.9a7b5a36a6514p-1, 0x1.722cfcc9fa7a9p-55},
    {0x1.3537db9be0367p-1, 0x1.b327e7af040f0p-57, 0x1.98141c42e1310p-1, 0x1.d1ff80488f08dp-55},
    {0x1.386597456282bp-1, -0x1.10fada93b07a8p-56, 0x1.95a67e00cb1fdp-1, -0x1.0befda21f862dp-55},
    {0x1.3b8e715a2840ap-1, -0x1.97653a7d2f07ap-56, 0x1.93328926d9e92p-1, -0x1.bb77003600cdap-55},
    {0x1.3eb25d36cd53ap-1, -0x1.be570e1570fc0p-58, 0x1.90b84784ddaf7p-1, -0x1.0feb10ab93b87p-56},
    {0x1.41d14e4ba6790p-1, 0x1.4608fd287ecf5p-55, 0x1.8e37c303d9ad1p-1, -0x1.463a4b53d4bf8p-57},
    {0x1.44eb381cf386bp-1, -0x1.3ed6c1e6a5505p-55, 0x1.8bb105a5dc900p-1, 0x1.863e03e9474c1p-55},
    {0x1.48000e431159fp-1, -0x1.b194a7463ed10p-55, 0x1.89241985d871fp-1, 0x1.c48d9c413ed84p-55},
    {0x1.4b0fc46aab761p-1, 0x1.0da05738cc59cp-61, 0x1.869108d77a6c6p-1, 0x1.338ffe2bfe9ddp-56},
    {0x1.4e1a4e54ed51bp-1, -0x1.a492f89b7c76ap-55, 0x1.83f7dde701ca0p-1, -0x1.152cf609bc6e8p-59},
    {0x1.511f9fd7b351cp-1, -0x1.5c0e861c48831p-55, 0x1.8158a31916d5dp-1, -0x1.de8b90b8228dep-57},
    {0x1.541facddbb724p-1, 0x1.232c28520d391p-56, 0x1.7eb362eaa1488p-1, 0x1.a1d65a4a5959fp-58},
    {0x1.571a6966d59b3p-1, 0x1.c843b4d0fb197p-58, 0x1.7c0827f09e54fp-1, -0x1.c73d6d72aee68p-57},
    {0x1.5a0fc98813a12p-1, -0x1.d82e2b7d4227bp-55, 0x1.7956fcd7f6543p-1, -0x1.ab276e9d45ae4p-55},
    {0x1.5cffc16bf8f0dp-1, 0x1.96cb370eb578ap-55, 0x1.769fec655211fp-1, -0x1.827d5cf8c68c5p-57},
    {0x1.5fea4552a9e57p-1, 0x1.0b6cef7ee20b7p-55, 0x1.73e30174efba1p-1, -0x1.5d3ae3d94ad5fp-57},
    {0x1.62cf49921ac79p-1, -0x1.edd9855b6241ap-55, 0x1.712046fa77678p-1, 0x1.425b0a5029c81p-55},
    {0x1.65aec2963e755p-1, 0x1.126f96b71053cp-55, 0x1.6e57c800cf55ep-1, 0x1.60286dedbd0a6p-55},
    {0x1.6888a4e134b2fp-1, -0x1.6b7d37644d5e6p-55, 0x1.6b898fa9efb5dp-1, 0x1.15ac786ccf4b2p-56},
    {0x1.6b5ce50b7821ap-1, -0x1.5d5158f702e0fp-57, 0x1.68b5a92eb6253p-1, -0x1.9a91ad985f89cp-55},
    {0x1.6e2b77c40bde1p-1, -0x1.0e729857fad53p-56, 0x1.65dc1fdeb8cbap-1, -0x1.97c1b47337c77p-58},
    {0x1.70f451d0a8c40p-1, 0x1.97ede3885770dp-57, 0x1.62fcff20191c7p-1, 0x1.d9143895756efp-57},
    {0x1.73b7680dea578p-1, -0x1.2248306dc12a2p-56, 0x1.6018526f563dfp-1, 0x1.46ca5e0e432d0p-55},
    {0x1.7674af6f7b524p-1, 0x1.e9d3f94ac84a8p-56, 0x1.5d2e255f1f17ap-1, 0x1.0314104c8892bp-55},
    {0x1.792c1d0041d52p-1, -0x1.abf05eeb354ebp-55, 0x1.5a3e839824077p-1, 0x1.428aa2759be62p-55},
    {0x1.7bdda5e28b3c2p-1, 0x1.ad1197ccd0392p-59, 0x1.574978d8e83f2p-1, 0x1.f4714af282d23p-55},
    {0x1.7e893f5037959p-1, 0x1.0eefbaa650c4cp-55, 0x1.544f10f592ca5p-1, -0x1.e7ae8e6c7a62fp-55},
    {0x1.812ede9ae4ba4p-1, -0x1.7830adf402ddap-55, 0x1.514f57d7bf3dap-1, 0x1.47a108073c259p-56},
    {0x1.83ce792c1906ep-1, -0x1.f3899682b4a7dp-56, 0x1.4e4a597e4e10ep-1, 0x1.ccd992849f6c8p-56},
};

namespace cosine_constants {
// Polynomial coefficients of the library (its fitted values, not Taylor's).
constexpr double sn3 = -0x1.5555555555515p-3, sn5 = 0x1.11110e829872fp-7;
constexpr double cs2 = 0x1.0p-1, cs4 = -0x1.5555555555535p-5, cs6 = 0x1.6c16bedd9e239p-10;
constexpr double s1 = -0x1.5555555555555p-3, s2 = 0x1.1111111110ecep-7,
                 s3 = -0x1.a01a019db08b8p-13, s4 = 0x1.71de27b9a7ed9p-19,
                 s5 = -0x1.addffc2fcdf59p-26;
// 1.5 * 2^45: adding it rounds a value below 2 to a multiple of 1/128,
// whose count ends up in the low bits.
constexpr double big = 0x1.8p45;
constexpr double hp0 = 0x1.921fb54442d18p+0, hp1 = 0x1.1a62633145c07p-54;  // pi/2
constexpr double tiny = 0x1.0p-27, first_branch = 0x1.b6p-1, taylor_limit = 0x1.020c49ba5e354p-3;
}  // namespace cosine_constants

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The table rows of the four lanes of u = big + x, transposed into one
// register per column (four loads and shuffles beat gathers here).
__attribute__((target("avx2,fma"), always_inline)) inline void cosine_rows(
    __m256d u, __m256d& sn, __m256d& ssn, __m256d& cs, __m256d& ccs) {
    // The low 32 bits of u count the 1/128 steps.
    alignas(32) int64_t bits[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits), _mm256_castpd_si256(u));
    const __m256d r0 = _mm256_load_pd(sincos_table[static_cast<uint32_t>(bits[0])]);
    const __m256d r1 = _mm256_load_pd(sincos_table[static_cast<uint32_t>(bits[1])]);
    const __m256d r2 = _mm256_load_pd(sincos_table[static_cast<uint32_t>(bits[2])]);
    const __m256d r3 = _mm256_load_pd(sincos_table[static_cast<uint32_t>(bits[3])]);
    const __m256d a = _mm256_unpacklo_pd(r0, r1);  // sn0 sn1 cs0 cs1
    const __m256d b = _mm256_unpackhi_pd(r0, r1);  // ssn0 ssn1 ccs0 ccs1
    const __m256d c = _mm256_unpacklo_pd(r2, r3);
    const __m256d d = _mm256_unpackhi_pd(r2, r3);
    sn = _mm256_permute2f128_pd(a, c, 0x20);
    cs = _mm256_permute2f128_pd(a, c, 0x31);
    ssn = _mm256_permute2f128_pd(b, d, 0x20);
    ccs = _mm256_permute2f128_pd(b, d, 0x31);
}

// cos of four arguments in [0, pi/2]; the same bits as the library's cos.
// Each branch runs only when some lane needs it, on arguments clamped into
// its own range so that its table rows exist.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d cosine4(__m256d x) {
    using namespace cosine_constants;
    const __m256d vbig = _mm256_set1_pd(big);
    const __m256d near_zero = _mm256_cmp_pd(x, _mm256_set1_pd(tiny), _CMP_LT_OQ);
    const __m256d first = _mm256_andnot_pd(
        near_zero, _mm256_cmp_pd(x, _mm256_set1_pd(first_branch), _CMP_LT_OQ));
    __m256d result = _mm256_set1_pd(1.0);

    if (_mm256_movemask_pd(first)) {
        // cos(xi + t) = cs + (ccs - s ssn - c cs - s sn), s ~ sin t, c ~ 1 - cos t.
        const __m256d xa = _mm256_blendv_pd(_mm256_set1_pd(0.5), x, first);
        const __m256d u = _mm256_add_pd(xa, vbig);
        const __m256d t = _mm256_sub_pd(xa, _mm256_sub_pd(u, vbig));
        const __m256d xx = _mm256_mul_pd(t, t);
        const __m256d p = _mm256_fmadd_pd(xx, _mm256_set1_pd(sn5), _mm256_set1_pd(sn3));
        const __m256d s = _mm256_fmadd_pd(_mm256_mul_pd(t, xx), p, t);
        __m256d q = _mm256_fmadd_pd(xx, _mm256_set1_pd(cs6), _mm256_set1_pd(cs4));
        q = _mm256_fmadd_pd(xx, q, _mm256_set1_pd(cs2));
        const __m256d c = _mm256_mul_pd(xx, q);
        __m256d sn, ssn, cs, ccs;
        cosine_rows(u, sn, ssn, cs, ccs);
        __m256d cor = _mm256_fnmadd_pd(s, ssn, ccs);
        cor = _mm256_fnmadd_pd(c, cs, cor);
        cor = _mm256_fnmadd_pd(s, sn, cor);
        result = _mm256_blendv_pd(result, _mm256_add_pd(cs, cor), first);
    }
    const __m256d rest = _mm256_andnot_pd(_mm256_or_pd(near_zero, first),
                                          _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
    if (_mm256_movemask_pd(rest)) {
        // cos x = sin(a + da) with a + da = pi/2 - x.
        const __m256d xb = _mm256_blendv_pd(_mm256_set1_pd(1.0), x, rest);
        const __m256d y = _mm256_sub_pd(_mm256_set1_pd(hp0), xb);
        const __m256d a = _mm256_add_pd(y, _mm256_set1_pd(hp1));
        const __m256d da = _mm256_add_pd(_mm256_sub_pd(y, a), _mm256_set1_pd(hp1));
        const __m256d small =
            _mm256_and_pd(rest, _mm256_cmp_pd(a, _mm256_set1_pd(taylor_limit), _CMP_LT_OQ));
        const __m256d tabled = _mm256_andnot_pd(small, rest);
        if (_mm256_movemask_pd(small)) {
            // Taylor: a + ((P(aa) a - da/2) aa + da).
            const __m256d xx = _mm256_mul_pd(a, a);
            __m256d p = _mm256_fmadd_pd(xx, _mm256_set1_pd(s5), _mm256_set1_pd(s4));
            p = _mm256_fmadd_pd(xx, p, _mm256_set1_pd(s3));
            p = _mm256_fmadd_pd(xx, p, _mm256_set1_pd(s2));
            p = _mm256_fmadd_pd(xx, p, _mm256_set1_pd(s1));
            p = _mm256_fmsub_pd(p, a, _mm256_mul_pd(da, _mm256_set1_pd(0.5)));
            const __m256d t = _mm256_fmadd_pd(xx, p, da);
            result = _mm256_blendv_pd(result, _mm256_add_pd(a, t), small);
        }
        if (_mm256_movemask_pd(tabled)) {
            // sin(xi + t + da) = sn + (ssn + s ccs - c sn + s cs).
            const __m256d ab = _mm256_blendv_pd(_mm256_set1_pd(0.5), a, tabled);
            const __m256d u = _mm256_add_pd(ab, vbig);
            const __m256d t = _mm256_sub_pd(ab, _mm256_sub_pd(u, vbig));
            const __m256d xx = _mm256_mul_pd(t, t);
            const __m256d p = _mm256_fmadd_pd(xx, _mm256_set1_pd(sn5), _mm256_set1_pd(sn3));
            const __m256d s = _mm256_add_pd(t, _mm256_fmadd_pd(_mm256_mul_pd(t, xx), p, da));
            __m256d q = _mm256_fmadd_pd(xx, _mm256_set1_pd(cs6), _mm256_set1_pd(cs4));
            q = _mm256_fmadd_pd(xx, q, _mm256_set1_pd(cs2));
            const __m256d c = _mm256_fmadd_pd(t, da, _mm256_mul_pd(xx, q));
            __m256d sn, ssn, cs, ccs;
            cosine_rows(u, sn, ssn, cs, ccs);
            __m256d cor = _mm256_fmadd_pd(s, ccs, ssn);
            cor = _mm256_fnmadd_pd(c, sn, cor);
            cor = _mm256_fmadd_pd(s, cs, cor);
            result = _mm256_blendv_pd(result, _mm256_add_pd(sn, cor), tabled);
        }
    }
    return result;
}

#pragma GCC diagnostic pop

// cos of n arguments (n a multiple of 4).
__attribute__((target("avx2,fma"))) inline void cosines(const double* in, double* out,
                                                         std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, cosine4(_mm256_loadu_pd(in + i)));
}

// cos(sqrt(q)) of n arguments (n a multiple of 4); the root is the
// correctly rounded one of std::sqrt.
__attribute__((target("avx2,fma"))) inline void cosines_of_roots(const double* q, double* out,
                                                                  std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, cosine4(_mm256_sqrt_pd(_mm256_loadu_pd(q + i))));
}

// The library computes its cosine rounding to nearest whatever the mode;
// this code rounds in the current mode, so it stands in only under the
// default one.
inline bool rounding_to_nearest() { return (_mm_getcsr() & 0x6000) == 0; }

// Whether cosines() returns the bits of std::cos: on every 1/256 step of
// [0, pi/2] and the arguments a few ulps around it (the table rows and the
// rounding to them), around each branch limit, and on a few thousand
// arguments in between. Needs a processor with AVX2 and FMA.
inline bool cosines_match_library() {
    using namespace cosine_constants;
    constexpr double half_pi = hp0;
    std::vector<double> args;
    const auto around = [&](double centre) {
        double v = centre;
        for (int i = 0; i < 3; ++i) v = std::nextafter(v, 0.0);
        for (int i = 0; i < 7; ++i, v = std::nextafter(v, 2.0))
            if (v >= 0.0 && v <= half_pi) args.push_back(v);
    };
    for (int k = 0; k <= 402; ++k) around(k / 256.0);
    for (double limit : {tiny, first_branch, half_pi - taylor_limit, half_pi}) around(limit);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 4096; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(state >> 11) * 0x1.0p-53;
        args.push_back(i % 2 ? unit * half_pi : std::sqrt(unit * 2.4674011002723395));
    }
    while (args.size() % 4 != 0) args.push_back(0.5);
    std::vector<double> got(args.size());
    cosines(args.data(), got.data(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const double want = std::cos(args[i]);
        if (std::memcmp(&want, &got[i], sizeof want) != 0) return false;
    }
    return true;
}

#endif  // SPOT_HAVE_COSINE4

}  // namespace spot::sbinfilt_detail
