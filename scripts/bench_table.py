#!/usr/bin/env python3
"""Runs the benchmark programs of a `make bench` build and prints one table.

    scripts/bench_table.py BUILD_DIR WORK_DIR

WORK_DIR holds the three run-time files and receives the programs' logs and
JSON results; the display must already be set (scripts/bench.sh starts a
private Xvfb and calls this). Every figure that has a floor is printed next to
the floor measured in the same run, and their ratio.
"""
import json, os, pty, select, signal, statistics, subprocess, sys, time

build, work = sys.argv[1], sys.argv[2]
bench = os.path.join(build, 'bench')
log_path = os.path.join(work, 'bench.log')
log = open(log_path, 'w')
MiB = 1024 * 1024


running = []  # whole processes to end if a step fails


def fail(what):
    for p in running:
        if p.poll() is None:
            p.kill()
    log.flush()
    sys.stderr.write('bench: %s failed; its log:\n' % what)
    sys.stderr.write(open(log_path).read()[-4000:])
    sys.exit(1)


# Google Benchmark programs: the median over the repetitions of each
# benchmark's counters (see bench/paired.h), in nanoseconds per call.
def gbench(program, args, min_time):
    out = os.path.join(work, '-'.join([program] + args) + '.json')
    cmd = [os.path.join(bench, program)] + args + [
        '--benchmark_out=' + out, '--benchmark_out_format=json',
        '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true',
        '--benchmark_min_time=%g' % min_time, '--benchmark_color=false']
    if subprocess.run(cmd, cwd=work, stdout=log, stderr=log).returncode != 0:
        fail(program)
    res = {}
    for b in json.load(open(out))['benchmarks']:
        if b.get('error_occurred'):
            fail(b['run_name'])
        if b.get('aggregate_name') == 'median':
            res[b['run_name']] = b
    return res


fetch = gbench('fetch_bench', [], 0.1)
png = gbench('png_bench', [], 0.2)
draw = gbench('render_bench', ['draw'], 0.2)
fmt = gbench('render_bench', ['format'], 0.2)
miss = gbench('render_bench', ['miss'], 0.2)


# The same draw with standard output on a pseudo-terminal (line-buffered by
# stdio), read as it comes by a thread of this script, as a terminal would.
def gbench_tty(program, args, min_time):
    import threading
    master, slave = pty.openpty()
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            r, _, _ = select.select([master], [], [], 0.05)
            if r:
                try:
                    os.read(master, 1 << 16)
                except OSError:
                    return

    reader = threading.Thread(target=drain)
    reader.start()
    out = os.path.join(work, '-'.join([program, 'tty'] + args) + '.json')
    cmd = [os.path.join(bench, program)] + args[:1] + ['--tty'] + args[1:] + [
        '--benchmark_out=' + out, '--benchmark_out_format=json',
        '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true',
        '--benchmark_min_time=%g' % min_time, '--benchmark_color=false']
    code = subprocess.run(cmd, cwd=work, stdout=slave, stderr=log).returncode
    stop.set()
    reader.join()
    os.close(slave)
    os.close(master)
    if code != 0:
        fail(program + ' --tty')
    return {b['run_name']: b for b in json.load(open(out))['benchmarks']
            if b.get('aggregate_name') == 'median'}


draw_tty = gbench_tty('render_bench', ['draw', '--benchmark_filter=ascii1000'], 0.2)


# Start-up, one process per run: every figure of every run.
def startup_runs(cmd, runs, figures):
    for _ in range(runs):
        t = time.monotonic()
        p = subprocess.run(cmd, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True)
        wall = (time.monotonic() - t) * 1e6
        if p.returncode != 0:
            log.write(p.stderr)
            fail(' '.join(cmd))
        words = p.stderr.split()
        if words[0] == 'part_us':  # "part_us NAME US" lines
            words = [w for i, w in enumerate(words) if i % 3 != 0]
        for k, v in zip(words[0::2], words[1::2]):
            figures.setdefault(k, []).append(float(v))
        figures.setdefault('process_us', []).append(wall)


median_of = lambda figures: {k: statistics.median(v) for k, v in figures.items()}
start = {'demo': {}, 'floor': {}, 'floor_draw': {}}
for _ in range(3):  # interleaved, so that a slow spell of the machine hits all three
    startup_runs([os.path.join(bench, 'startup')], 3, start['demo'])
    startup_runs([os.path.join(bench, 'floor'), '--once'], 3, start['floor'])
    startup_runs([os.path.join(bench, 'floor'), '--once', '--draw'], 3, start['floor_draw'])
start = {key: median_of(figures) for key, figures in start.items()}
parts = {}
startup_runs([os.path.join(bench, 'startup'), '--parts'], 5, parts)
parts = median_of(parts)


# Whole processes: peak resident memory (/usr/bin/time -v) and the processor
# time used while idle, for the demo and the two floors side by side.
class proc:
    def __init__(self, name, cmd, ready):
        self.name, self.ready, self.buf = name, ready, b''
        self.time_file = os.path.join(work, name + '.time')
        self.master, slave = pty.openpty()  # line-buffered output from the demo
        self.p = subprocess.Popen(['/usr/bin/time', '-v', '-o', self.time_file] + cmd,
                                  cwd=work, stdout=slave, stderr=log, stdin=subprocess.DEVNULL)
        running.append(self.p)
        os.close(slave)

    def read(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if r:
            try:
                self.buf += os.read(self.master, 65536)
            except OSError:
                pass

    def wait_ready(self, deadline):
        while not self.ready(self.buf):
            if time.monotonic() > deadline or self.p.poll() is not None:
                fail(self.name + ' start')
            self.read(0.05)
        self.pid = int(open('/proc/%d/task/%d/children' % (self.p.pid, self.p.pid)).read().split()[0])

    def cpu(self):
        # utime + stime of the whole process (clock ticks), and the run time
        # of every live thread in nanoseconds.
        f = open('/proc/%d/stat' % self.pid).read().rsplit(')', 1)[1].split()
        ticks = int(f[11]) + int(f[12])
        ns = 0
        for t in os.listdir('/proc/%d/task' % self.pid):
            try:
                ns += int(open('/proc/%d/task/%s/schedstat' % (self.pid, t)).read().split()[0])
            except OSError:
                pass
        return ticks * 1000 / os.sysconf('SC_CLK_TCK'), ns / 1e6

    def map_block(self):
        # The hash map's block: an anonymous mapping of 64 MiB and one page
        # (4,194,304 buckets of 16 bytes, the header and malloc's own).
        # Returns its size and resident size in KiB.
        anonymous, size = False, None
        for line in open('/proc/%d/smaps' % self.pid):
            words = line.split()
            if '-' in words[0] and ':' not in words[0]:
                anonymous = len(words) < 6
            elif words[0] == 'Size:':
                size = int(words[1])
            elif words[0] == 'Rss:' and anonymous and 65536 <= size <= 65544:
                return size, int(words[1])
        return None

    def finish(self):
        os.kill(self.pid, signal.SIGTERM)
        if self.p.wait(timeout=30) != 0:
            fail(self.name + ' exit')
        self.read(0)
        os.close(self.master)
        for line in open(self.time_file):
            if 'Maximum resident set size' in line:
                return int(line.split()[-1]) * 1024


frame_lines = lambda buf: buf.count(b'g: ') >= len('ciao mamma')
procs = [proc('demo', [os.path.join(build, 'demo')], frame_lines),
         proc('floor', [os.path.join(bench, 'floor')], lambda b: b'ready' in b),
         proc('floor_draw', [os.path.join(bench, 'floor'), '--draw'], lambda b: b'ready' in b)]
for p in procs:
    p.wait_ready(time.monotonic() + 30)
time.sleep(1.0)  # let the events of the window's first appearance be handled
for p in procs:
    p.read(0)
    p.idle_from, p.lines_from = p.cpu(), p.buf.count(b'g: ')
time.sleep(10.0)
for p in procs:
    p.read(0)
    end = p.cpu()
    p.idle_ticks_ms = end[0] - p.idle_from[0]
    p.idle_ms = end[1] - p.idle_from[1]
    p.idle_frames = (p.buf.count(b'g: ') - p.lines_from) // len('ciao mamma')
    p.map_kib = p.map_block()
for p in procs:
    p.rss = p.finish()
demo, floor, floor_draw = procs


# The table.
rows = []


def row(path, ours, floor=None, floor_is='', unit='ns'):
    ratio = '%.2f' % (ours / floor) if floor else ''
    fmt = lambda v: '' if v is None else ('%.1f %s' % (v, unit) if v < 1000 else
                                          '{:,.0f} {}'.format(v, unit))
    rows.append((path, fmt(ours), fmt(floor), ratio, floor_is))


def section(title):
    rows.append(None)
    rows.append((title, '', '', '', ''))


hit = fetch['BM_glyph_fetch_hit']
hm = fetch['BM_hm_search']
section('Glyph fetch, ns per call')
row('font_get_glyph_texture, hit (printable ASCII)', hit['font_get_glyph_texture_ns'],
    hit['floor_probe_mark_call_ns'], 'one call: one map probe + one usage mark')
row('cache_search, hit (inline)', hit['cache_search_ns'], hit['floor_probe_mark_ns'],
    'one map probe + one usage mark, inline')
row('hm_search, hit (ASCII, home bucket)', hm['hit_ns'], hm['floor_hit_ns'], 'one bucket read')
row('hm_search, miss (CJK, empty home bucket)', hm['miss_cjk_ns'], hm['floor_miss_cjk_ns'],
    'one bucket read')
row('hm_search, miss (Latin-1, probes past ASCII)', hm['miss_latin1_ns'])

for key, label, runs in (('ascii1000', '1,000 ASCII codepoints', draw),
                         ('demo', '"ciao mamma"', draw),
                         ('ascii1000', '1,000 ASCII codepoints, stdout on a pseudo-terminal',
                          draw_tty)):
    b = runs['BM_draw/' + key]
    section('ren_render_text of %s with the GL draw, ns per glyph' % label)
    per_glyph = lambda name: b[name] / b['glyphs']
    row('ren_render_text (with the trace line)', per_glyph('ours_ns'), per_glyph('floor_ns'),
        '6 vtstack_push per glyph + one draw, no trace')
    row('  the floor + printf of the trace line', per_glyph('floor_trace_ns'),
        per_glyph('floor_ns'), '6 vtstack_push per glyph + one draw, no trace')

b = fmt['BM_format/ascii1000']
section('Trace lines alone, 1,000 cached glyphs to /dev/null, ns per line')
row('trace_put_cell: the line kept for the cell, copied', b['kept_ns'], b['printf_ns'],
    'printf per line + fflush')
row('trace_put: every line formatted (to_chars)', b['to_chars_ns'], b['printf_ns'],
    'printf per line + fflush')

for key, label in (('preload', 'after the preload'), ('400_new', 'after 400 new glyphs')):
    b = png['BM_atlas_png/' + key]
    us = lambda name: b[name] / 1e3
    section('Atlas image, %d x %d %s (%s bytes), us per image' %
            (b['width'], b['height'], label, '{:,.0f}'.format(b['bytes'])))
    row('png_encode: the PNG bytes', us('ours_ns'), us('zlib1_ns'),
        'zlib level 1, rows unfiltered (%s bytes)' % '{:,.0f}'.format(b['zlib1_bytes']), 'us')
    row('png_write: the bytes and the file', us('ours_file_ns'), us('zlib1_ns'),
        'zlib level 1, rows unfiltered, in memory', 'us')
    row("libstb's stbi_write_png_to_mem: the same bytes", us('stb_ns'), us('zlib1_ns'),
        'zlib level 1, rows unfiltered', 'us')
    row('  part: png_zlib_compress of the filtered rows', us('compress_ns'), unit='us')
    row('  part: the file (create, write, close, rename)', us('file_ns'), unit='us')

b = miss['BM_new_glyph']
us = lambda name: b[name] / 1e3
section('New glyph (miss) end to end, us per glyph')
row('ren_render_text of one new codepoint + glFinish', us('ours_ns'),
    us('rasterise_ns') + us('upload_ns') + us('png_ns'), 'the sum of the three parts below',
    'us')
row('ren_render_text of one new codepoint + glFinish', us('ours_ns'), us('stb_png_ns'),
    "libstb's stbi_write_png of the atlas alone", 'us')
row('  part: stbtt_MakeGlyphBitmapSubpixel', us('rasterise_ns'), unit='us')
row('  part: glTexSubImage2D of the whole atlas', us('upload_ns'), unit='us')
row('  part: png_write of the atlas', us('png_ns'), unit='us')

section('Start-up, ms (median of 9 processes each)')
ms = lambda v: v / 1e3
row('ren_init + first frame + swap', ms(start['demo']['startup_us']),
    ms(start['floor']['startup_us']), 'floor: context + GLEW + clear + swap', 'ms')
row('ren_init + first frame + swap', ms(start['demo']['startup_us']),
    ms(start['floor_draw']['startup_us']), 'floor --draw: + compile, link, one draw', 'ms')
row('ren_init + first frame + swap', ms(start['demo']['startup_us']),
    ms(start['floor_draw']['startup_us'] + parts['font_dump']),
    'floor --draw + the first font_dump (PNG)', 'ms')
row('whole process, start to exit', ms(start['demo']['process_us']),
    ms(start['floor']['process_us']), 'floor, whole process', 'ms')
row('  ren_init', ms(start['demo']['init_us']), unit='ms')
row('  first frame', ms(start['demo']['frame_us']), unit='ms')
row('  swap', ms(start['demo']['swap_us']), unit='ms')
for k in ('context', 'glew', 'font_load', 'font_dump', 'texture', 'program', 'rest_of_init',
          'first_frame', 'swap'):
    row('  step alone (startup --parts): ' + k, ms(parts[k]), unit='ms')

section('Whole process under Xvfb')
row('peak resident memory, demo', demo.rss / MiB, floor.rss / MiB,
    'floor: window, context, GLEW, clear, swap', 'MiB')
row('peak resident memory, demo', demo.rss / MiB, floor_draw.rss / MiB,
    'floor --draw: + compile, link, one draw', 'MiB')
row('idle processor time over 10 s, demo (a)', demo.idle_ms, floor.idle_ms,
    'floor, idle the same 10 s', 'ms')
row('  the same from utime + stime (10 ms ticks)', demo.idle_ticks_ms, unit='ms')
if demo.map_kib is None:
    fail('finding the hash map block of the demo')
row('  hash map block resident (of %d KiB)' % demo.map_kib[0], float(demo.map_kib[1]),
    unit='KiB')

widths = [max(len(r[i]) for r in rows if r) for i in range(5)]
head = ('', 'ours', 'floor', 'ratio', 'floor is')
widths = [max(w, len(h)) for w, h in zip(widths, head)]
line = lambda r: '  '.join(c.ljust(w) if i in (0, 4) else c.rjust(w)
                           for i, (c, w) in enumerate(zip(r, widths))).rstrip()
print(line(head))
print('-' * len(line(head)))
for r in rows:
    print('' if r is None else line(r))

print()
atlas_pre, atlas_400 = png['BM_atlas_png/preload'], png['BM_atlas_png/400_new']
new_glyph = miss['BM_new_glyph']
# The image's bytes, as libstb's and zlib's rows make them; the file step
# after them is timed on its own (the "file" part) and printed below.
checks = [
    ('atlas png_encode within 0.8 ms, %s' % k, b['ours_ns'] <= 8e5,
     '%.0f us' % (b['ours_ns'] / 1e3))
    for k, b in (('after the preload', atlas_pre), ('after 400 new glyphs', atlas_400))
] + [
    ('atlas png_encode within 1.5x zlib level 1, %s' % k, b['ours_ns'] <= 1.5 * b['zlib1_ns'],
     '%.2fx' % (b['ours_ns'] / b['zlib1_ns']))
    for k, b in (('after the preload', atlas_pre), ('after 400 new glyphs', atlas_400))
] + [
    ("new glyph end to end within a fifth of libstb's PNG write",
     new_glyph['ours_ns'] * 5 <= new_glyph['stb_png_ns'],
     '%.2f of it' % (new_glyph['ours_ns'] / new_glyph['stb_png_ns'])),
    ('demo peak RSS within 8 MiB of the floor', demo.rss - floor.rss <= 8 * MiB,
     '%+.1f MiB' % ((demo.rss - floor.rss) / MiB)),
    ('demo peak RSS within 8 MiB of floor --draw', demo.rss - floor_draw.rss <= 8 * MiB,
     '%+.1f MiB' % ((demo.rss - floor_draw.rss) / MiB)),
    ('hash map block not resident (< 1 MiB of 64)', demo.map_kib[1] < 1024,
     '%d KiB' % demo.map_kib[1]),
    ('idle demo below 10 ms over 10 s', demo.idle_ms < 10 and demo.idle_ticks_ms < 10,
     '%.2f ms, %d frames drawn' % (demo.idle_ms, demo.idle_frames)),
]
for what, ok, value in checks:
    print('%-4s %s: %s' % ('ok' if ok else 'FAIL', what, value))
for k, b in (('after the preload', atlas_pre), ('after 400 new glyphs', atlas_400)):
    print('     atlas png_write, %s: %.0f us, the file step alone %.0f us' %
          (k, b['ours_file_ns'] / 1e3, b['file_ns'] / 1e3))
print('(a) from 1 s after the first frame, once the window has handled the events of its'
      ' first appearance;\n    run time of all threads from /proc/PID/task/*/schedstat')
