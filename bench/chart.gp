# SPDX-License-Identifier: MIT
# Draws the benchmark table as a chart: one group of bars per work (the
# project, its floor and each peer), times on a log scale.
#   gnuplot -e "data='chart.tsv'; out='results.png'; columns=N" bench/chart.gp
# `data` is what `wbmp_bench --chart=FILE` writes (a header line, then one
# work per line, times in µs, "-" where there is none); `columns` is its
# number of columns, the work's label included.
set terminal pngcairo size 2000,950 noenhanced font ",11"
set output out
set datafile separator "\t"
set datafile missing "-"
set title "WBMP decode and encode: the project, the floors of plain file I/O and the peers (median time, lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y 10
set yrange [0.001:*]
set ytics ("1 ns" 0.001, "10 ns" 0.01, "100 ns" 0.1, "1 µs" 1, "10 µs" 10, "100 µs" 100, "1 ms" 1e3, "10 ms" 1e4, \
           "100 ms" 1e5, "1 s" 1e6, "10 s" 1e7, "100 s" 1e8, "1000 s" 1e9)
set ylabel "median time (log scale)"
set grid ytics
set xtics rotate by 30 right nomirror
set key outside bottom center horizontal maxrows 1
set bmargin 12
plot for [c=2:columns] data using c:xtic(1) title columnheader(c)
