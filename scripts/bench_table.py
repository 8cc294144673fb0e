#!/usr/bin/env python3
"""Runs the benchmark programs of a `make bench` build and prints one table.

    scripts/bench_table.py BUILD_DIR WORK_DIR

WORK_DIR holds the three run-time files and receives the programs' logs and
JSON results; the display must already be set (scripts/bench.sh starts a
private Xvfb and calls this). Every figure that has a floor is printed next to
the floor measured in the same run, and their ratio; the notes under the
table say what each floor is. New glyphs are timed on the calling thread's
CPU clock until ren_render_text returns, with llvmpipe's rasteriser threads
as Mesa starts them (nothing here or in the renderer sets a driver
variable); the rows that end in a glFinish are wall-clock figures, shown for
information beside their GL floor. Then the checks, each a measured ratio or
figure against its bound: the exit status is 1 when any fails. The head says
the machine's load and the GL renderer with its thread count. Progress goes
to standard error while the programs run.
"""
import json, os, pty, select, signal, statistics, subprocess, sys, time

build, work = sys.argv[1], sys.argv[2]
bench = os.path.join(build, 'bench')
log_path = os.path.join(work, 'bench.log')
log = open(log_path, 'w')
MiB = 1024 * 1024
STEPS = 11
load_at_start = ' '.join(open('/proc/loadavg').read().split()[:3])
step_no = 0


def progress(what):
    global step_no
    step_no += 1
    sys.stderr.write('bench: %s (%d/%d)...\n' % (what, step_no, STEPS))
    sys.stderr.flush()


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
# benchmark's counters (see bench/paired.h), in nanoseconds per call. With
# `context`, that dict receives the run's context (the machine's load, the GL
# renderer and llvmpipe's thread count of render_bench).
def gbench(program, args, min_time, cwd=work, context=None):
    progress(' '.join([program] + [a for a in args if not a.startswith('--')]))
    out = os.path.join(cwd, '-'.join([program] + args).replace('/', '_') + '.json')
    cmd = [os.path.join(bench, program)] + args + [
        '--benchmark_out=' + out, '--benchmark_out_format=json',
        '--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true',
        '--benchmark_min_time=%g' % min_time, '--benchmark_color=false']
    if subprocess.run(cmd, cwd=cwd, stdout=log, stderr=log).returncode != 0:
        fail(program)
    res = {}
    results = json.load(open(out))
    if context is not None:
        context.update(results['context'])
    for b in results['benchmarks']:
        if b.get('error_occurred'):
            fail(b['run_name'])
        if b.get('aggregate_name') == 'median':
            # A benchmark with a minimum time of its own is named NAME/min_time:T.
            res[b['run_name'].split('/min_time:')[0]] = b
    return res


fetch = gbench('fetch_bench', [], 0.1)
preload = gbench('font_load_bench', ['--benchmark_filter=BM_preload_rasterising'],
                 0.2)['BM_preload_rasterising']
png = gbench('png_bench', [], 0.2)
draw = gbench('render_bench', ['draw'], 0.2)
fmt_res = gbench('render_bench', ['format'], 0.2)
miss_context = {}
miss = gbench('render_bench', ['miss'], 0.2, context=miss_context)
# The large-cell font: DejaVu Sans Mono with its head's box set to
# (0, -4000)-(15000, 15000), made by render_bench itself under $TMPDIR.
large = gbench('render_bench', ['large'], 0.5)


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

    progress(' '.join([program, '--tty'] + [a for a in args if not a.startswith('--')]))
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
progress('start-up, 27 processes')
start = {'demo': {}, 'floor': {}, 'floor_draw': {}}
for _ in range(3):  # interleaved, so that a slow spell of the machine hits all three
    startup_runs([os.path.join(bench, 'startup')], 3, start['demo'])
    startup_runs([os.path.join(bench, 'floor'), '--once'], 3, start['floor'])
    startup_runs([os.path.join(bench, 'floor'), '--once', '--draw'], 3, start['floor_draw'])
start = {key: median_of(figures) for key, figures in start.items()}
# The renderer's steps one at a time, and the font's floor (read the font,
# rasterise printable ASCII), each in fresh processes, in turns.
progress("start-up's steps beside the font's floor, 22 processes")
parts = {}
for _ in range(11):
    startup_runs([os.path.join(bench, 'startup'), '--parts'], 1, parts)
    startup_runs([os.path.join(bench, 'startup'), '--font-floor'], 1, parts)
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


progress('whole processes: peak memory, 11 s idle')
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



# The table: what, ours, its floor, the ratio, and the note [n] under the
# table that says what the floor is. Every row fits 100 columns.
rows, notes = [], []


def note(text):
    if text not in notes:
        notes.append(text)
    return '[%d]' % (notes.index(text) + 1)


def fmt(v, unit):
    if v is None:
        return ''
    if v < 0:
        return '<0: noise'  # a difference of two medians, within their spread
    return ('%.2f %s' % (v, unit) if v < 10 else '%.1f %s' % (v, unit) if v < 1000 else
            '{:,.0f} {}'.format(v, unit))


def row(what, ours, floor=None, floor_is='', unit='ns'):
    ratio = '%.2f' % (ours / floor) if floor else ''
    rows.append((what, fmt(ours, unit), fmt(floor, unit), ratio, note(floor_is) if floor_is else ''))


def section(title):
    rows.append(None)
    rows.append(title)  # a line of its own, outside the columns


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

FLOOR_DRAW = '6 vtstack_push per glyph + one draw (ren_draw_font_stack), no trace'
for key, label, runs in (('ascii1000', '1,000 cached ASCII', draw),
                         ('demo', '"ciao mamma"', draw),
                         ('ascii1000', '1,000 cached ASCII, stdout on a pty', draw_tty)):
    b = runs['BM_draw/' + key]
    section('ren_render_text of %s + GL draw, ns per glyph' % label)
    per_glyph = lambda name: b[name] / b['glyphs']
    row('ren_render_text (with the trace line)', per_glyph('ours_ns'), per_glyph('floor_ns'),
        FLOOR_DRAW)
    row('  the floor + printf of the trace line', per_glyph('floor_trace_ns'),
        per_glyph('floor_ns'), FLOOR_DRAW)
    row("  the floor + the renderer's trace line (kept, copied)", per_glyph('floor_kept_ns'),
        per_glyph('floor_ns'), FLOOR_DRAW)
    row('  the floor + the glyph fetch', per_glyph('floor_fetch_ns'), per_glyph('floor_ns'),
        FLOOR_DRAW)

b = fmt_res['BM_format/ascii1000']
section('Trace lines alone, 1,000 cached glyphs to /dev/null, ns per line')
row('trace_put_cell: the line kept for the cell, copied', b['kept_ns'], b['printf_ns'],
    'printf per line + fflush')
row('trace_put: every line formatted (to_chars)', b['to_chars_ns'], b['printf_ns'],
    'printf per line + fflush')

for key, label in (('preload', 'after the preload'), ('400_new', 'after 400 new glyphs')):
    b = png['BM_atlas_png/' + key]
    us = lambda name: b[name] / 1e3
    section('Atlas image, %d x %d %s (%s bytes), us' %
            (b['width'], b['height'], label, '{:,.0f}'.format(b['bytes'])))
    zlib1 = 'zlib level 1, rows unfiltered, in memory (%s bytes)' % '{:,.0f}'.format(
        b['zlib1_bytes'])
    row('png_encode: the PNG bytes', us('ours_ns'), us('zlib1_ns'), zlib1, 'us')
    row('png_write: the bytes and the file', us('ours_file_ns'), us('zlib1_ns'), zlib1, 'us')
    row("libstb's stbi_write_png_to_mem: the same bytes", us('stb_ns'), us('zlib1_ns'), zlib1,
        'us')
    row('  part: deflate_compress of the filtered rows', us('compress_ns'), unit='us')
    row('  part: the file step (png_write - png_encode)', us('ours_file_ns') - us('ours_ns'),
        unit='us')
    row('  beside it: a new file renamed over the last', us('file_ns'), unit='us')

for band in (0, 3):
    b = png['BM_new_glyph_png/band%d' % band]
    section('Atlas image, a full atlas after one new glyph in band %d (one cell changed), us'
            % band)
    row('png_encode: the PNG bytes', b['ours_ns'] / 1e3, b['stb_ns'] / 1e3,
        "libstb's stbi_write_png_to_mem: the same bytes", 'us')
    row('  beside it: zlib level 1, rows unfiltered, in memory', b['zlib1_ns'] / 1e3, unit='us')

LATER = 'the same call later in the same process: a whole encode of the same atlas'
section('The first atlas.png of a process, after font_load (fresh processes), CPU us')
for key, what in (('encode', 'png_encode: the PNG bytes'),
                  ('write', 'png_write: the bytes and the file')):
    b = png['BM_first_png/%s/real_time' % key]
    row(what + ', the first call', b['first_ns'] / 1e3, b['later_ns'] / 1e3, LATER, 'us')
    row('  its page faults', b['first_faults'], b['later_faults'], LATER, 'faults')

for key, label in (('nobody_reads', 'nobody reading'),
                   ('reader_holds', 'a reader holding each file')):
    b = png['BM_file_step/' + key]
    section('The file step alone (atomic_file_write, %s bytes), %s, median us' %
            ('{:,.0f}'.format(b['bytes']), label))
    row('atomic_file_write', b['ours_median_ns'] / 1e3, b['rename_median_ns'] / 1e3,
        'a new file renamed over the last', 'us')

STB = "libstb's stbi_write_png_to_mem of the same atlas"
WHOLE = 'png_encode of the same atlas, whole (no last image to start from)'
FLOOR_QUAD_MISS = ("the letter's quad, a trivial program, same context + glFinish, "
                   'after the steps above')
FLOOR_QUAD = 'the same quad + glFinish right after the same quad: the cheapest draw'


def miss_rows(b, title):
    us = lambda name: b[name] / 1e3
    section(title)
    row('ren_render_text of one new letter', us('ours_ns'), us('stb_png_ns'), STB, 'us')
    row('  part: stbtt_MakeGlyphBitmapSubpixel (rasterise)', us('rasterise_ns'), unit='us')
    row('  part: png_encode of the atlas, from the last image', us('png_encode_ns'),
        us('png_whole_ns'), WHOLE, 'us')
    row('    the same beside libstb', us('png_encode_ns'), us('stb_png_ns'), STB, 'us')
    row('  part: the file step (png_write - png_encode)', us('png_write_ns') - us('png_encode_ns'),
        unit='us')
    row('  the rest: fetch, upload, draw (ours - the parts above)',
        us('ours_ns') - us('rasterise_ns') - us('png_write_ns'), unit='us')
    rows.append('  wall clock, up to a glFinish (information):')
    row('ren_render_text of another new letter + glFinish', us('ours_finish_wall_ns'),
        us('stb_png_wall_ns'), STB, 'us')
    row('  part: glTexSubImage2D of the atlas + glFinish', us('upload_wall_ns'), unit='us')
    row('  part: the one-glyph draw + glFinish', us('draw_wall_ns'), us('floor_draw_png_wall_ns'),
        FLOOR_QUAD_MISS, 'us')
    row('    the same draw right after the same draw', us('draw_again_wall_ns'),
        us('floor_draw_wall_ns'), FLOOR_QUAD, 'us')
    row("    the floor's quad after a whole-atlas glTexSubImage2D",
        us('floor_upload_draw_wall_ns'), us('floor_draw_wall_ns'), FLOOR_QUAD, 'us')
    row('    of which a glFinish with nothing to draw', us('gl_finish_wall_ns'), unit='us')


CPU = 'CPU until it returns (b)'
warm, cold, last = miss['BM_new_letter/warm'], miss['BM_new_letter/cold'], miss['BM_new_letter/last_band']
dims = '%s atlas bytes' % '{:,.0f}'.format(warm['atlas_bytes'])
miss_rows(warm, 'New letter in the first band, warm, us (%s), %s' % (dims, CPU))
miss_rows(cold, 'New letter in the first band after 64 MiB of other work, us, %s' % CPU)
miss_rows(last, 'New letter in the last cell a new glyph can take (slot 256), us, %s' % CPU)

b = miss['BM_missing_glyph']
section('A codepoint the font lacks (CJK, missing-glyph box), us, %s' % CPU)
row('ren_render_text of it', b['ours_ns'] / 1e3, b['stb_png_ns'] / 1e3, STB, 'us')

first = miss['BM_first_frame']
section('"àáâäçèéêëìíîïñòóôöùú", 20 new letters in one call, renderer just made, ms, %s'
        % CPU)
row('ren_render_text of the twenty', first['ours_ns'] / 1e6, 20 * first['stb_png_ns'] / 1e6,
    "20 x libstb's stbi_write_png_to_mem of its atlas", 'ms')

heavy, accented = large['BM_large/heavy'], large['BM_large/accented']
section('Large cells (head box (0,-4000)-(15000,15000)), %s atlas bytes, ms, %s'
        % ('{:,.0f}'.format(heavy['atlas_bytes']), CPU))
rows.append('  each in one call on a renderer just made, after one frame of cached glyphs')
FETCHES = 'their 20 fetches alone: font_get_glyph_texture, no GL'
UPLOADS = 'the same + 20 whole-atlas glTexSubImage2D, one per new glyph'
for b, what in ((heavy, '20 of the heaviest glyphs (c)'),
                (accented, 'the 20 accented letters')):
    ms_of = lambda name: b[name] / 1e6
    row('ren_render_text of ' + what, ms_of('ours_ns'), ms_of('fetch_ns'), FETCHES, 'ms')
    row('  the same', ms_of('ours_ns'), ms_of('fetch_ns') + ms_of('upload_ns'), UPLOADS, 'ms')
    row('  part: the 20 whole-atlas glTexSubImage2D', ms_of('upload_ns'), unit='ms')

ms = lambda v: v / 1e3
section('Start-up, ms (median of 9 processes each)')
row('ren_init + first frame + swap', ms(start['demo']['startup_us']),
    ms(start['floor']['startup_us']), 'bench/floor: window, context, GLEW, clear, swap', 'ms')
row('ren_init + first frame + swap', ms(start['demo']['startup_us']),
    ms(start['floor_draw']['startup_us']), 'bench/floor --draw: also shader compile + link and one draw', 'ms')
row('whole process, start to exit', ms(start['demo']['process_us']),
    ms(start['floor']['process_us']), 'bench/floor, whole process', 'ms')
row('  ren_init', ms(start['demo']['init_us']), unit='ms')
row('  first frame', ms(start['demo']['frame_us']), unit='ms')
row('  swap', ms(start['demo']['swap_us']), unit='ms')
FONT_FLOOR = 'read the font, rasterise printable ASCII with stb_truetype into a buffer'
section("Start-up's steps alone, ms (median of 11 processes each)")
own_steps = parts['font_load'] + parts['font_dump']
row('font_load + the first atlas.png (font_dump)', ms(own_steps), ms(parts['font_floor']),
    FONT_FLOOR, 'ms')
for k in ('context', 'glew', 'font_load', 'font_dump', 'texture', 'program', 'rest_of_init',
          'first_frame', 'swap'):
    row('  step: ' + k, ms(parts[k]), unit='ms')
section("The preload's rasterising: printable ASCII at 20 px, us of CPU (%d glyphs)" %
        preload['glyphs'])
row('preload rasterising / stb plain', preload['ours_ns'] / 1e3, preload['stb_ns'] / 1e3,
    "libstb's stbtt_MakeGlyphBitmapSubpixel on the same glyphs, the same bytes", 'us')

section('Whole process under Xvfb')
row('peak resident memory, demo', demo.rss / MiB, floor_draw.rss / MiB,
    'bench/floor --draw: window, context, GLEW, shader compile + link, one draw', 'MiB')
row('  floor without the shader program or the draw', floor.rss / MiB, unit='MiB')
row('idle processor time over 10 s, demo (a)', demo.idle_ms, floor.idle_ms,
    'bench/floor, idle the same 10 s', 'ms')
row('  the same from utime + stime (10 ms ticks)', demo.idle_ticks_ms, unit='ms')
if demo.map_kib is None:
    fail('finding the hash map block of the demo')
row('  hash map block resident (of %d KiB)' % demo.map_kib[0], float(demo.map_kib[1]),
    unit='KiB')

head = ('', 'ours', 'floor', 'ratio', 'note')
widths = [max([len(r[i]) for r in rows if isinstance(r, tuple)] + [len(head[i])])
          for i in range(5)]
line = lambda r: '  '.join(c.ljust(w) if i in (0, 4) else c.rjust(w)
                           for i, (c, w) in enumerate(zip(r, widths))).rstrip()


# The head: the machine's load, and the GL renderer with the number of
# llvmpipe rasteriser threads Mesa uses (LP_NUM_THREADS, or one per CPU the
# process may run on when more than one), beside the number render_bench ran.
def load_now():
    return ' '.join(open('/proc/loadavg').read().split()[:3])


cpus = len(os.sched_getaffinity(0))
THREADS_SET = os.environ.get('LP_NUM_THREADS')  # the user's own setting, if any
if THREADS_SET is None:
    threads = '%d (LP_NUM_THREADS unset: one per CPU, %d CPUs)' % (cpus if cpus > 1 else 0, cpus)
else:
    threads = '%s (LP_NUM_THREADS=%s in the environment; %d CPUs)' % (THREADS_SET, THREADS_SET,
                                                                      cpus)
out = ['load average (1, 5, 15 min): %s at the start, %s at the end' % (load_at_start, load_now()),
       'GL renderer: %s' % miss_context.get('gl_renderer', '?'),
       'llvmpipe rasteriser threads Mesa uses: %s' % threads,
       '  render_bench miss: %s threads counted in the process, load %s' %
       (miss_context.get('llvmpipe_threads', '?'),
        ' '.join('%.2f' % v for v in miss_context.get('load_avg', [])))]
out += ['', line(head), '-' * len(line(head))]
out += ['' if r is None else r if isinstance(r, str) else line(r) for r in rows]
out.append('')
for i, text in enumerate(notes):
    out.append('[%d] %s%s' % (i + 1, '' if text.startswith('bench/') else 'floor: ', text))
out.append('(a) from 1 s after the first frame, once the window has handled the events of its')
out.append('    first appearance; run time of all threads from /proc/PID/task/*/schedstat')
out.append("(b) the calling thread's CPU time from the call to its return, what a caller waits")
out.append("    for, with llvmpipe's threads as Mesa starts them (their own time not counted)")
out.append('(c) crafted: U+00C0 to U+00D3 each the most points of a column of curves across the')
out.append("    cell that the glyph's work budget draws")

# The checks: each measured ratio or figure against its bound. A goal is a
# bound the design aims at and does not reach yet on every machine: shown as
# met or open, it does not fail the run; a check guards what is reached.
checks = []


def check(what, value, bound, shown, goal=False):
    checks.append((value <= bound, what, shown, goal))


def ratio_check(what, ours, floor, bound, goal=False):
    check(what, ours / floor, bound, '%.3f (bound %.2f)' % (ours / floor, bound), goal)


b = draw['BM_draw/ascii1000']
ratio_check('1,000 cached ASCII / its floor [%s]' % FLOOR_DRAW.split(' (')[0], b['ours_ns'],
            b['floor_ns'], 1.25)
# A new letter, CPU until the call returns: in the first band, warm, within
# 100 us, 0.05 of libstb's encode of its atlas, and its png_encode 0.3 of a
# whole encode of the same atlas; the same ratio after other work.
check('new letter, first band, warm, within 100 us', warm['ours_ns'], 1e5,
      '%.1f us' % (warm['ours_ns'] / 1e3), goal=True)
ratio_check('new letter, first band, warm / libstb encode of its atlas', warm['ours_ns'],
            warm['stb_png_ns'], 0.05, goal=True)
ratio_check("  its png_encode / a whole encode of the same atlas", warm['png_encode_ns'],
            warm['png_whole_ns'], 0.3, goal=True)
ratio_check('new letter, first band, after other work / libstb encode', cold['ours_ns'],
            cold['stb_png_ns'], 0.05, goal=True)
check('20 accented in one call within 1.9 ms', first['ours_ns'], 1.9e6,
      '%.2f ms' % (first['ours_ns'] / 1e6), goal=True)
ratio_check('20 accented in one call / 20 libstb encodes', first['ours_ns'],
            20 * first['stb_png_ns'], 0.05, goal=True)
check('large cells: 20 of the heaviest glyphs, one call, within 60 ms', heavy['ours_ns'], 6e7,
      '%.1f ms (fetches %.1f)' % (heavy['ours_ns'] / 1e6, heavy['fetch_ns'] / 1e6), goal=True)
check('large cells: 20 new letters in one call within 30 ms', accented['ours_ns'], 3e7,
      '%.1f ms' % (accented['ours_ns'] / 1e6), goal=True)
ratio_check("font_load + first atlas.png / the font's floor", own_steps, parts['font_floor'], 1.3,
            goal=True)
ratio_check("preload rasterising / stb plain", preload['ours_ns'], preload['stb_ns'], 1.1,
            goal=True)
for k, b in (('after the preload', png['BM_atlas_png/preload']),
             ('after 400 new glyphs', png['BM_atlas_png/400_new'])):
    check('atlas png_encode within 0.8 ms, %s' % k, b['ours_ns'], 8e5,
          '%.0f us' % (b['ours_ns'] / 1e3))
    ratio_check('atlas png_encode / zlib level 1, %s' % k, b['ours_ns'], b['zlib1_ns'], 1.5)
b = png['BM_file_step/nobody_reads']
check('file step within 20 us median, nobody reading', b['ours_median_ns'], 2e4,
      '%.1f us (floor %.1f us)' % (b['ours_median_ns'] / 1e3, b['rename_median_ns'] / 1e3),
      goal=True)
check('demo peak RSS within 8 MiB of floor --draw', demo.rss - floor_draw.rss, 8 * MiB,
      '%+.1f MiB' % ((demo.rss - floor_draw.rss) / MiB))
check('hash map block not resident (< 1 MiB of 64)', demo.map_kib[1], 1023,
      '%d KiB' % demo.map_kib[1])
check('idle demo below 10 ms over 10 s', max(demo.idle_ms, demo.idle_ticks_ms), 9.999,
      '%.2f ms, %d frames drawn' % (demo.idle_ms, demo.idle_frames))
out.append('')
for ok, what, shown, goal in checks:
    mark = ('met' if ok else 'open') if goal else ('ok' if ok else 'FAIL')
    out.append('%-4s %s%s: %s' % (mark, 'goal: ' if goal else '', what, shown))
for l in out:
    if len(l) > 100:
        sys.stderr.write('bench: a line of %d columns: %s\n' % (len(l), l))
print('\n'.join(out))
failed = [what for ok, what, _, goal in checks if not ok and not goal]
open_goals = [what for ok, what, _, goal in checks if not ok and goal]
if open_goals:
    sys.stderr.write('bench: %d goals not met yet\n' % len(open_goals))
if failed:
    sys.stderr.write('bench: %d of %d checks failed\n' % (len(failed), len(checks)))
    sys.exit(1)
