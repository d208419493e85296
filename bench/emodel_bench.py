#!/usr/bin/env python3
"""The VoIP test's G.107 rating against a computation written here from the
recommendation's text alone, for a table of lines, beside the engine's own MOS
of the same line. Usage: emodel_bench.py BUILD_DIR"""
import math
import subprocess
import sys

# G.107 (06/2015) Table 3 default values.
D = dict(SLR=8, RLR=2, STMR=15, LSTR=18, Ds=3, Dr=3, TELR=65, WEPL=110, qdu=1,
         Nc=-70, Nfor=-64, Ps=35, Pr=35, A=0, mT=100, sT=1)


def r_factor(Ta, Ppl, BurstR, Ie, Bpl, p=D):
    T, Tr = Ta, 2 * Ta
    OLR = p['SLR'] + p['RLR']
    Nfo = p['Nfor'] + p['RLR']
    Pre = p['Pr'] + 10 * math.log10(1 + 10 ** ((10 - p['LSTR']) / 10))
    Nor = p['RLR'] - 121 + Pre + 0.008 * (Pre - 35) ** 2
    Nos = p['Ps'] - p['SLR'] - p['Ds'] - 100 + 0.004 * (p['Ps'] - OLR - p['Ds'] - 14) ** 2
    No = 10 * math.log10(10 ** (p['Nc'] / 10) + 10 ** (Nos / 10) + 10 ** (Nor / 10) + 10 ** (Nfo / 10))
    Ro = 15 - 1.5 * (p['SLR'] + No)
    Xolr = OLR + 0.2 * (64 + No - p['RLR'])
    Iolr = 20 * ((1 + (Xolr / 8) ** 8) ** (1 / 8) - Xolr / 8)
    STMRo = -10 * math.log10(10 ** (-p['STMR'] / 10) + math.exp(-T / 4) * 10 ** (-p['TELR'] / 10))
    Ist = (12 * (1 + ((STMRo - 13) / 6) ** 8) ** (1 / 8) - 28 * (1 + ((STMRo + 1) / 19.4) ** 35) ** (1 / 35)
           - 13 * (1 + ((STMRo - 3) / 33) ** 13) ** (1 / 13) + 29)
    Q = 37 - 15 * math.log10(p['qdu'])
    G = 1.07 + 0.258 * Q + 0.0602 * Q ** 2
    Z = 46 / 30 - G / 40
    Y = (Ro - 100) / 15 + 46 / 8.4 - G / 9
    Iq = 15 * math.log10(1 + 10 ** Y + 10 ** Z)
    Is = Iolr + Ist + Iq
    Roe = -1.5 * (No - p['RLR'])
    TERV = p['TELR'] - 40 * math.log10((1 + T / 10) / (1 + T / 150)) + 6 * math.exp(-0.3 * T ** 2)
    Re = 80 + 2.5 * (TERV - 14)
    Idte = ((Roe - Re) / 2 + math.sqrt((Roe - Re) ** 2 / 4 + 100) - 1) * (1 - math.exp(-T))
    Rle = 10.5 * (p['WEPL'] + 7) * (Tr + 1) ** -0.25
    Idle = (Ro - Rle) / 2 + math.sqrt((Ro - Rle) ** 2 / 4 + 169)
    Idd = 0
    if Ta > p['mT']:
        X = math.log10(Ta / p['mT']) / math.log10(2)
        s = 6 * p['sT']
        Idd = 25 * ((1 + X ** s) ** (1 / s) - 3 * (1 + (X / 3) ** s) ** (1 / s) + 2)
    Ieeff = Ie + (95 - Ie) * Ppl / (Ppl / BurstR + Bpl)
    return max(0.0, min(100.0, Ro - Is - (Idte + Idle + Idd) - Ieeff + p['A']))


def mos(R):
    if R <= 0:
        return 1.0
    if R >= 100:
        return 4.5
    return 1 + 0.035 * R + R * (R - 60) * (100 - R) * 7e-6


def engine_mos(jitter_ms, loss_pct):
    # The test's own MOS (what pages and stored reports have always read).
    j = jitter_ms
    jt = 4.3 - 0.028 * j if j <= 100 else 2 - 0.005 * j if j <= 200 else 1
    lt = 4.3 - 1.3 * loss_pct if loss_pct <= 1 else 3.5 - 0.5 * loss_pct if loss_pct <= 5 else 1
    return math.floor(min(jt, lt) * 10 + 1e-9) / 10


CODECS = {'G.711': (0, 25.1, 0), 'G.729A': (11, 19.0, 5)}
# round trip ms, loss %, BurstR, bytes, packets/s, jitter buffer ms, jitter ms
LINES = [
    (0, 0, 1, 160, 50, 0, 0),
    (80, 1, 1, 160, 50, 0, 10),
    (40, 1, 1, 160, 50, 50, 10),
    (100, 0.5, 1, 160, 50, 60, 5),
    (200, 2, 1, 160, 50, 60, 20),
    (300, 5, 2, 160, 50, 80, 30),
    (600, 0, 1, 160, 50, 100, 5),
    (40, 1, 1, 20, 50, 50, 10),
    (150, 3, 1.5, 20, 50, 60, 15),
]


def main():
    table = f"{sys.argv[1]}/src/engine/voip/ombrel-emodel-table"
    text = ''.join(f"{l[0]} {l[1]} {l[2]} {l[3]} {l[4]} {l[5]}\n" for l in LINES)
    out = subprocess.run([table], input=text, capture_output=True, text=True, check=True).stdout.split('\n')
    print(f"{'line (rtt/loss/burst/codec/buffer)':40} {'Ta':>6} {'R ours':>7} {'R ref':>7} {'MOS':>5} {'ref':>5} {'old MOS':>7}")
    worst = 0.0
    for l, row in zip(LINES, out):
        name, ta, r, m = row.split()
        ie, bpl, _ = CODECS[name]
        ref = r_factor(float(ta), l[1], l[2], ie, bpl)
        worst = max(worst, abs(float(r) - ref))
        label = f"{l[0]} ms / {l[1]} % / {l[2]} / {name} / {l[5]} ms"
        print(f"{label:40} {float(ta):6.1f} {float(r):7.2f} {ref:7.2f} {float(m):5.2f} {mos(ref):5.2f} "
              f"{engine_mos(l[6], l[1]):7.1f}")
    verdict = 'met' if worst < 0.05 else 'NOT met'
    print(f"\nlargest difference in R: {worst:.4f} (goal: below 0.05): {verdict}")
    return 0 if worst < 0.05 else 1


if __name__ == '__main__':
    sys.exit(main())
