"""The package's side of the libraries' C interfaces: finding and loading
them, the structs of include/tesqa_files.h and include/tesqa_select.h as
ctypes sees them, and one place that turns a status into an exception, the
library's messages into warnings and its progress into a bar.

Nothing here reads a file or decides a rule: that is the library's."""

import ctypes
import os
import sys
import warnings

__all__ = []  # private: tesqa re-exports what users see

# --------------------------------------------------------------------------
# Loading


def _file_names(stem):
    if sys.platform == "win32":
        return [stem + ".dll", "lib" + stem + ".dll"]
    if sys.platform == "darwin":
        return ["lib" + stem + ".dylib"]
    return ["lib" + stem + ".so"]


def _find(stem, variable):
    """Path of the library, or OSError listing every place looked at."""
    tried = []
    path = os.environ.get(variable)
    if path:
        if os.path.isfile(path):
            return os.path.abspath(path)
        tried.append("%s=%s (no such file)" % (variable, path))
    folders = []
    for folder in os.environ.get("TESQA_LIBRARY_DIR", "").split(os.pathsep):
        if folder:
            folders.append(("TESQA_LIBRARY_DIR", folder))
    folders.append(("next to the module", os.path.dirname(os.path.abspath(__file__))))
    for how, folder in folders:
        for name in _file_names(stem):
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                return os.path.abspath(candidate)
            tried.append("%s (%s)" % (candidate, how))
    raise OSError(
        "tesqa: cannot find the %s library; reinstall the package, or set %s to its path or "
        "TESQA_LIBRARY_DIR to its folder. Tried: %s" % (stem, variable, "; ".join(tried)))


def _load(stem, variable, path=None):
    path = path or _find(stem, variable)
    try:
        return ctypes.CDLL(path)
    except OSError as e:
        raise OSError("tesqa: cannot load %s: %s" % (path, e)) from e


_libraries = {}

c_i32p = ctypes.POINTER(ctypes.c_int32)
c_i64p = ctypes.POINTER(ctypes.c_int64)
c_u32p = ctypes.POINTER(ctypes.c_uint32)
c_f64p = ctypes.POINTER(ctypes.c_double)
c_u8p = ctypes.POINTER(ctypes.c_uint8)
c_charpp = ctypes.POINTER(ctypes.c_char_p)
c_i64 = ctypes.c_int64
c_int = ctypes.c_int
c_void_p = ctypes.c_void_p

_ROUTINES = ("hypercube_", "snpgrid_", "snphamming_")


def routines():
    lib = _libraries.get("Tesqa")
    if lib is None:
        lib = _load("Tesqa", "TESQA_LIBRARY")
        fns = []
        for name in _ROUTINES:
            fn = getattr(lib, name)
            fn.argtypes = [c_i32p, c_i32p, c_i32p, c_f64p, c_f64p]
            fn.restype = None
            fns.append(fn)
        lib = _libraries["Tesqa"] = tuple(fns)
    return lib


# --------------------------------------------------------------------------
# Structs (the headers' layouts; each begins with its size where the
# header says so, so that a library newer than this file still reads it)

ERROR_MESSAGE = 4608
OK, EINVAL, EBED, ENOMEM, EINPUT, EIO, EBUDGET, ECANCELED, EUSAGE, ENOTSUP = (
    0, -1, -2, -3, -4, -5, -6, -7, -8, -9)
NOTE, WARNING = 0, 1
SOURCE_FILESET, SOURCE_CODES = 0, 1
MISSING_IMPUTE, MISSING_CODE = 0, 1
FORMAT_BIN, FORMAT_NPY, FORMAT_TSV, FORMAT_TEXT, FORMAT_GRM, FORMAT_REL_BIN, FORMAT_REL = range(7)
DOUBLE, SINGLE = 0, 1
FILE_INDIVIDUALS, KEPT, ROWS, COLS, FILE_LOCI, LOCI, SYMMETRIC, ID_PAIRS = range(8)

MESSAGE_FN = ctypes.CFUNCTYPE(None, c_void_p, c_int, ctypes.c_char_p)
PROGRESS_FN = ctypes.CFUNCTYPE(None, c_void_p, c_i64, c_i64)


class Error(ctypes.Structure):
    _fields_ = [("status", c_int), ("sys_errno", c_int),
                ("message", ctypes.c_char * ERROR_MESSAGE)]


class Summary(ctypes.Structure):
    _fields_ = [("entries", c_i64), ("zeros", c_i64), ("subnormals", c_i64), ("ones", c_i64),
                ("nans", c_i64), ("min", ctypes.c_double), ("max", ctypes.c_double)]


class FilesetOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("id_column", c_int), ("missing_code", ctypes.c_int32),
                ("keep", ctypes.c_char_p), ("remove", ctypes.c_char_p),
                ("extract", ctypes.c_char_p), ("exclude", ctypes.c_char_p),
                ("rows", ctypes.c_char_p), ("cols", ctypes.c_char_p),
                ("memory", ctypes.c_uint64), ("threads", c_int),
                ("message", MESSAGE_FN), ("message_context", c_void_p), ("defer", c_int)]


class SelectionStruct(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("keep", c_i64p), ("nkeep", c_i64),
                ("rows", c_i64p), ("nrows", c_i64), ("cols", c_i64p), ("ncols", c_i64),
                ("loci", c_i64p), ("nloci", c_i64)]


class Request(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("source", c_int),
        ("fileset", c_void_p),
        ("a", c_i32p), ("na", c_i64), ("a_individual_stride", c_i64), ("a_locus_stride", c_i64),
        ("b", c_i32p), ("nb", c_i64), ("b_individual_stride", c_i64), ("b_locus_stride", c_i64),
        ("loci", c_i64),
        ("bed", c_u8p), ("bed_bytes", c_i64), ("individuals", c_i64),
        ("rows", c_i64p), ("cols", c_i64p), ("nrows", c_i64), ("ncols", c_i64),
        ("paths", c_charpp), ("npaths", c_int),
        ("missing", c_int), ("missing_code", ctypes.c_int32), ("modes", c_u8p),
        ("kernel", c_int), ("betas", c_f64p), ("nbetas", c_int),
        ("piece", c_i64), ("pieces", c_i64),
        ("values", ctypes.POINTER(c_f64p)), ("values_stride", c_i64),
        ("counts", c_u32p), ("counts_stride", c_i64),
        ("modes_out", c_u8p),
        ("sink", c_void_p), ("sink_context", c_void_p), ("sink_lower_triangle", c_int),
        ("sink_counts", c_int), ("sink_pair_loci", c_int),
        ("out", ctypes.c_char_p), ("format", c_int), ("precision", c_int),
        ("format_given", c_int), ("precision_given", c_int), ("counts_out", ctypes.c_char_p),
        ("memory", ctypes.c_uint64), ("threads", c_int),
        ("progress", PROGRESS_FN), ("progress_context", c_void_p),
        ("cancel", ctypes.POINTER(c_int)),
        ("message", MESSAGE_FN), ("message_context", c_void_p),
    ]


class RunResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("rows", c_i64), ("cols", c_i64),
                ("symmetric", c_int), ("kernel", c_int), ("loci", c_i64),
                ("loci_called", c_i64), ("missing_calls", ctypes.c_uint64),
                ("genotypes", ctypes.c_uint64)]


class WriterOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("format", c_int), ("precision", c_int),
                ("rows", c_i64), ("cols", c_i64), ("symmetric", c_int),
                ("row_ids", c_charpp), ("col_ids", c_charpp), ("id_pairs", c_int),
                ("loci_used", ctypes.c_double)]


SELECT_NOTE = 160


class SelectRow(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in
                ("beta", "loglik", "loglik_drop", "sigma_g2", "sigma_e2", "delta", "pve", "pve_se",
                 "cv_cor", "cv_mse")] + [
        ("boundary", c_int), ("chosen", c_int), ("fit_status", c_int), ("cv_status", c_int),
        ("note", ctypes.c_char * SELECT_NOTE), ("in_interval", c_int), ("added", c_int)]


class SelectRequest(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("fileset", c_void_p),
        ("codes", c_i32p), ("individuals", c_i64), ("individual_stride", c_i64),
        ("locus_stride", c_i64), ("loci", c_i64), ("missing_code", ctypes.c_int32),
        ("phenotype", c_f64p), ("pheno", ctypes.c_char_p),
        ("covariates", c_f64p), ("q", c_i64), ("covar", ctypes.c_char_p),
        ("kernel", c_int), ("betas", c_f64p), ("nbetas", c_int), ("grid", c_int),
        ("folds", c_int), ("seed", ctypes.c_uint64), ("choose", c_int),
        ("table", ctypes.POINTER(SelectRow)), ("table_rows", c_int),
        ("predictions", c_f64p), ("out", ctypes.c_char_p), ("predict", ctypes.c_char_p),
        ("memory", ctypes.c_uint64), ("threads", c_int),
        ("progress", PROGRESS_FN), ("progress_context", c_void_p),
        ("cancel", ctypes.POINTER(c_int)),
        ("message", MESSAGE_FN), ("message_context", c_void_p),
        ("row_size", ctypes.c_size_t), ("extend", c_int), ("normalize", c_int),
        ("kernel_values", c_f64p), ("kernel_stride", c_i64),
        ("kernel_path", ctypes.c_char_p), ("kernel_format", c_int),
        ("save_model", ctypes.c_char_p), ("pheno_column", c_int), ("pheno_name", ctypes.c_char_p),
        ("rank", c_i64), ("landmarks", ctypes.c_char_p), ("precision", c_int),
    ]


class SelectResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("nbetas", c_int), ("chosen", c_int),
                ("beta", ctypes.c_double), ("range_lo", ctypes.c_double),
                ("range_hi", ctypes.c_double), ("loglik_span", ctypes.c_double),
                ("individuals", c_i64), ("fitted", c_i64), ("covariates", c_i64),
                ("unmatched", c_i64), ("interval_lo", ctypes.c_double),
                ("interval_hi", ctypes.c_double), ("at_edge", c_int), ("added", c_int),
                ("scale", ctypes.c_double), ("rank", c_i64)]


def sized(struct_type):
    """A struct of the headers with its size field set, every other field
    0 until its *_init function fills the defaults."""
    s = struct_type()
    s.size = ctypes.sizeof(struct_type)
    return s


# --------------------------------------------------------------------------
# The matrix library (libtesqa_matrix: the engine and tesqa_files.h)

def engine():
    lib = _libraries.get("tesqa_matrix")
    if lib is None:
        lib = _load("tesqa_matrix", "TESQA_MATRIX_LIBRARY")
        f64, i32, u64 = ctypes.c_double, ctypes.c_int32, ctypes.c_uint64
        err = ctypes.POINTER(Error)
        signatures = {
            "tesqa_codes_modes": [c_i32p, c_i64, c_i64, c_i64, c_i64, i32, c_u8p, c_int],
            "tesqa_matrix_values": [c_int, f64, c_u32p, c_i64, c_f64p],
            "tesqa_matrix_summarize": [c_f64p, c_i64, c_i64, c_i64, c_int,
                                       ctypes.POINTER(Summary)],
            "tesqa_kernel_number": [ctypes.c_char_p],
            "tesqa_beta_range": [c_int, c_u32p, c_i64, f64, f64, c_f64p, c_f64p, err],
            "tesqa_memory_budget": [c_i64, c_int, ctypes.POINTER(u64), ctypes.c_char_p,
                                    ctypes.c_size_t],
            "tesqa_fileset_open": [ctypes.POINTER(c_void_p), ctypes.c_char_p, ctypes.c_char_p,
                                   ctypes.POINTER(FilesetOptions), err],
            "tesqa_fileset_select": [c_void_p, ctypes.POINTER(SelectionStruct), err],
            "tesqa_fileset_ids": [c_void_p, c_int, c_charpp, err],
            "tesqa_fileset_indices": [c_void_p, c_int, c_i64p, err],
            "tesqa_fileset_codes": [c_void_p, c_i32p, c_i64, c_i64, err],
            "tesqa_run": [ctypes.POINTER(Request), ctypes.POINTER(RunResult), err],
            "tesqa_reader_open": [ctypes.POINTER(c_void_p), ctypes.c_char_p, c_int,
                                  ctypes.c_char_p, err],
            "tesqa_reader_shape": [c_void_p, c_i64p, c_i64p, ctypes.POINTER(c_int),
                                   ctypes.POINTER(c_int), ctypes.POINTER(c_int)],
            "tesqa_reader_ids": [c_void_p, c_int, c_charpp, err],
            "tesqa_reader_read": [c_void_p, c_f64p, c_i64, c_f64p, err],
            "tesqa_writer_open": [ctypes.POINTER(c_void_p), ctypes.c_char_p,
                                  ctypes.POINTER(WriterOptions), err],
            "tesqa_writer_rows": [c_void_p, c_f64p, c_i64, c_i64, c_i64, c_f64p, err],
            "tesqa_writer_finish": [c_void_p, err],
            "tesqa_publish": [ctypes.POINTER(c_void_p), c_int, err],
        }
        for name, argtypes in signatures.items():
            fn = getattr(lib, name)
            fn.argtypes = argtypes
            fn.restype = c_int
        lib.tesqa_fileset_count.argtypes = [c_void_p, c_int]
        lib.tesqa_fileset_count.restype = c_i64
        for name in ("tesqa_fileset_close", "tesqa_reader_close", "tesqa_writer_close"):
            getattr(lib, name).argtypes = [c_void_p]
            getattr(lib, name).restype = None
        for name, struct_type in (("tesqa_fileset_options_init", FilesetOptions),
                                  ("tesqa_selection_init", SelectionStruct),
                                  ("tesqa_request_init", Request),
                                  ("tesqa_writer_options_init", WriterOptions)):
            getattr(lib, name).argtypes = [ctypes.POINTER(struct_type)]
            getattr(lib, name).restype = None
        for name in ("tesqa_matrix_strerror", "tesqa_strerror"):
            getattr(lib, name).argtypes = [c_int]
            getattr(lib, name).restype = ctypes.c_char_p
        _libraries["tesqa_matrix"] = lib
    return lib


def initialized(struct_type, init):
    """A struct with its defaults, from the library's own *_init."""
    s = sized(struct_type)
    getattr(engine(), init)(ctypes.byref(s))
    return s


# --------------------------------------------------------------------------
# Errors


class TesqaError(RuntimeError):
    """The library refused a call for a reason not covered by ValueError
    (invalid argument or input), OSError (a file), or MemoryError (out of
    memory or over the memory budget)."""


TesqaError.__module__ = "tesqa"


class TesqaWarning(UserWarning):
    """A result computed as asked that may not be what is wanted, in the
    library's words: an indefinite grid kernel from coded missing calls, a
    beta that makes almost every entry 0 or 1, a beta that is not a positive
    finite number, IDs of a selection that are not in the data."""


TesqaWarning.__module__ = "tesqa"


def text(raw):
    """A message or ID of the library (UTF-8, control bytes escaped)."""
    return raw.decode("utf-8", "replace") if raw is not None else ""


def raise_status(status, error=None, what=None, value_error=ValueError):
    """The exception of a library status; error is the Error it filled."""
    message = text(error.message) if error is not None and error.message else ""
    if not message:
        message = text(engine().tesqa_strerror(status))
    if what:
        message = "%s: %s" % (what, message)
    if status == EIO:
        code = error.sys_errno if error is not None else 0
        if code:
            raise OSError(code, message)
        raise OSError(message)
    if status in (ENOMEM, EBUDGET):
        raise MemoryError(message)
    if status in (EINVAL, EINPUT, EUSAGE):
        raise value_error(message)
    raise TesqaError(message)


def check(status, error=None, what=None, value_error=ValueError):
    if status != OK:
        raise_status(status, error, what, value_error)


def engine_check(status, what):
    """A status of the engine's own calls (tesqa_matrix.h)."""
    if status == 0:
        return
    message = "%s: %s" % (what, text(engine().tesqa_matrix_strerror(status)))
    if status == EINVAL:
        raise ValueError(message)
    if status == ENOMEM:
        raise MemoryError(message)
    raise TesqaError(message)


# --------------------------------------------------------------------------
# Messages and progress of a call


class Messages:
    """The library's warnings during a call, kept until it returns so that
    each points at the caller's line, not into this package.  Its notes
    (the summary lines a program prints) are not a package's to show."""

    def __init__(self):
        self.warnings = []

        def receive(context, kind, line):
            if kind == WARNING:
                self.warnings.append(text(line))
        self.callback = MESSAGE_FN(receive)

    def warn(self, stacklevel):
        seen = set()
        for line in self.warnings:
            if line not in seen:
                seen.add(line)
                warnings.warn(line, TesqaWarning, stacklevel=stacklevel + 1)
        self.warnings = []


def _stderr_is_terminal():
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _have_tqdm():
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True


def progress_wanted(progress):
    """Whether a call shows a bar: None when stderr is a terminal and tqdm
    can be imported, True always (ImportError without tqdm), False never."""
    if progress is None:
        return _stderr_is_terminal() and _have_tqdm()
    if isinstance(progress, bool):
        if progress and not _have_tqdm():
            raise ImportError("progress=True needs tqdm (Debian: python3-tqdm)")
        return progress
    raise TypeError("progress must be None (a bar when stderr is a terminal), True or False, got %r"
                    % (progress,))


class Progress:
    """A tqdm bar driven by the library's progress callback (done of all:
    pairs of a matrix, betas of a selection), or nothing.  The library makes
    one report at a time, from whichever of its threads finished the work;
    tqdm itself limits how often the bar is drawn."""

    def __init__(self, wanted, what, unit=" pairs"):
        self.bar = None
        self.callback = PROGRESS_FN()
        if not wanted:
            return
        from tqdm import tqdm
        self.bar = tqdm(total=0, desc=what, unit=unit, unit_scale=True, leave=False)

        def report(context, done, total):
            bar = self.bar
            if bar is None:
                return
            if bar.total != total:
                bar.total = total
                bar.refresh()
            if done > bar.n:
                bar.update(done - bar.n)
        self.callback = PROGRESS_FN(report)

    def close(self):
        if self.bar is not None:
            bar, self.bar = self.bar, None
            bar.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --------------------------------------------------------------------------
# Memory


def memory_budget(threads=0):
    """(bytes, where the limit comes from) as the library sees this process."""
    bytes_ = ctypes.c_uint64()
    source = ctypes.create_string_buffer(256)
    status = engine().tesqa_memory_budget(0, int(threads), ctypes.byref(bytes_), source,
                                          ctypes.sizeof(source))
    if status != OK:
        return None, ""
    return bytes_.value, text(source.value)


def _size(bytes_):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if bytes_ >= scale:
            return "%.1f %s" % (bytes_ / scale, unit)
    return "%d bytes" % bytes_


def check_memory(needed, what, threads=0, hint="compute it in blocks of rows (rows=..., cols=...)"):
    """Refuses, before anything is allocated, a result that does not fit the
    library's memory budget for this process: `what` says what needs the
    bytes ("a 10 x 10 kernel matrix needs")."""
    budget, source = memory_budget(threads)
    if budget is None or needed <= budget:
        return
    raise MemoryError("tesqa: %s %s, more than the memory budget of %s (%s); %s"
                      % (what, _size(needed), _size(budget), source or "this process's limit", hint))
