#!/usr/bin/env python3
"""Runs the benchmarks with their comparisons and prints one table.

    bench/report.py --build build [--jobs N] [--min-time S] [--only bench_a,bench_b]

Each row below names a figure of ours, what it is set beside (another figure
of the same run, a fixed figure, or b3sum through the comparison scripts) and
the goal the benchmark was written for. A figure is `Run:field`: Run is the
benchmark's name without its iterations/manual_time/real_time suffixes, field
one of real, cpu (both in ms), MBs (bytes per second in MB/s) or a counter's
name; `A + B` adds two figures. The table goes to stdout, a JSON copy with
every figure to BUILD/bench-report/report.json, each program's own output
beside it.
"""
import argparse
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Goals that the benchmarks give in words are written as ratios here: "flat"
# (no growth with the size or the history) at most FLAT against the smaller
# case, "linear" at most LINEAR times the growth of the case.
FLAT = 2.0
LINEAR = 1.2


def row(bench, measure, ours, vs=None, vs_label="", goal=None, unit="ms"):
    return dict(bench=bench, measure=measure, ours=ours, vs=vs, vs_label=vs_label, goal=goal, unit=unit)


def k(items, changes, updates):
    return f"items:{items}/changes:{changes}/updates:{updates}"


# The b3sum figures that the comparison scripts print, as runs of their own.
SCRIPTS = {
    "compare_b3sum": dict(
        script="compare_b3sum.sh",
        lines={"b3sum/threads:1": r"b3sum --num-threads 1: ([\d.]+)s"},
    ),
    "compare_b3sum_blob": dict(
        script="compare_b3sum_blob.sh",
        lines={"b3sum/threads:all": r"b3sum, all threads: ([\d.]+)s", "b3sum/threads:1": r"b3sum, one thread: +([\d.]+)s"},
    ),
}
B3SUM_BYTES = 1 << 30
# Every benchmark of a program runs, but for those the scripts run.
FILTERS = {"bench_blob": "Encode|Decode", "bench_store": "^BM_(Blake3|PutFlush|Flush|PlainLmdbInsert|Get|EditCommit)/"}

ROWS = [
    # Approving and reviewing: the cost of the changes, not of the size or the history.
    row("bench_approve", "approve, 100k items vs 10k", f"BM_Approve/{k(100000, 100, 2)}:real",
        f"BM_Approve/{k(10000, 100, 2)}:real", "10k items", ("ratio", "<=", FLAT)),
    row("bench_approve", "approve, 1,000 changes vs 100", f"BM_Approve/{k(10000, 1000, 2)}:real",
        f"BM_Approve/{k(10000, 100, 2)}:real", "100 changes", ("ratio", "<=", 10 * LINEAR)),
    row("bench_approve", "approve, 2,000 ref updates vs 2", f"BM_Approve/{k(10000, 100, 2000)}:real",
        f"BM_Approve/{k(10000, 100, 2)}:real", "2 updates", ("ratio", "<=", FLAT)),
    row("bench_approve", "bring-in recording, 10k items", f"BM_BringInRecord/{k(10000, 100, 2)}:real",
        f"BM_BringInRecord/{k(10000, 100, 2)}:watcher_pass_ms", "watcher pass", ("ratio", "<=", 1.25)),
    row("bench_approve", "bring-in recording, 100k items", f"BM_BringInRecord/{k(100000, 100, 2)}:real",
        f"BM_BringInRecord/{k(100000, 100, 2)}:watcher_pass_ms", "watcher pass", ("ratio", "<=", 1.25)),
    row("bench_review", "review warm, 100k items vs 10k", f"BM_ReviewWarm/{k(100000, 100, 2)}:real",
        f"BM_ReviewWarm/{k(10000, 100, 2)}:real", "10k items", ("ratio", "<=", FLAT)),
    row("bench_review", "review after an update, 2,000 updates vs 2", f"BM_ReviewAfterUpdate/{k(10000, 100, 2000)}:real",
        f"BM_ReviewAfterUpdate/{k(10000, 100, 2)}:real", "2 updates", ("ratio", "<=", FLAT)),
    row("bench_approve", "approve, 5,000 ref updates vs 100", f"BM_Approve/{k(10000, 100, 5000)}:real",
        f"BM_Approve/{k(10000, 100, 100)}:real", "100 updates", ("ratio", "<=", FLAT)),
    row("bench_review", "review after an update, 5,000 updates vs 100",
        f"BM_ReviewAfterUpdate/{k(10000, 100, 5000)}:real", f"BM_ReviewAfterUpdate/{k(10000, 100, 100)}:real",
        "100 updates", ("ratio", "<=", FLAT)),
    row("bench_review", "save and watch request after an update, 5,000 updates vs 100",
        f"BM_SaveAndWatchRequestAfterUpdate/{k(10000, 100, 5000)}:real",
        f"BM_SaveAndWatchRequestAfterUpdate/{k(10000, 100, 100)}:real", "100 updates", ("ratio", "<=", FLAT)),
    row("bench_review", "save one ref update, 5,000 updates vs 100",
        f"BM_SaveRefUpdate/{k(10000, 100, 5000)}:real",
        f"BM_SaveRefUpdate/{k(10000, 100, 100)}:real", "100 updates", ("ratio", "<=", FLAT)),
    row("bench_review", "first review after start, 2,000 updates", f"BM_ReviewFirstAfterStart/{k(10000, 100, 2000)}:real",
        f"BM_ReviewFirstAfterStart/{k(10000, 100, 2000)}:newcomer_limit_ms", "newcomer limit", ("ratio", "<", 1.0)),
    # Hashing and storing.
    row("compare_b3sum", "hash 1 GiB file, one thread", "BM_HashFile1GiB:MBs", "b3sum/threads:1:MBs", "b3sum -t1",
        unit="MB/s"),
    row("compare_b3sum_blob", "blob add 1 GiB in place, every core", "BM_AddFileReference:MBs", "b3sum/threads:all:MBs",
        "b3sum", unit="MB/s"),
    row("compare_b3sum_blob", "blob add 1 GiB copied, every core", "BM_AddFileCopy:MBs", "b3sum/threads:all:MBs",
        "b3sum", unit="MB/s"),
    row("compare_b3sum_blob", "hash 1 GiB, one thread", "BM_HashFileOneThread:MBs", "b3sum/threads:1:MBs", "b3sum -t1",
        unit="MB/s"),
    row("bench_blob", "encode a 64 MiB blob from the store", "BM_EncodeFromStore:MBs", unit="MB/s"),
    row("bench_blob", "decode a 64 MiB response", "BM_DecodeResponse:MBs", unit="MB/s"),
    row("bench_store", "flush 100k x 1 KiB", "BM_Flush/100000/1024:real", "BM_PlainLmdbInsert/100000/1024:real",
        "plain LMDB"),
    row("bench_store", "flush 1k x 1 MiB", "BM_Flush/1000/1048576:real", "BM_PlainLmdbInsert/1000/1048576:real",
        "plain LMDB"),
    row("bench_json", "JSON parse", "BM_ParseValue:MBs", "BM_SkipValue:MBs", "skip", unit="MB/s"),
    row("bench_json", "JSON write", "BM_WriteValue:MBs", unit="MB/s"),
    row("bench_tree", "tree update 1, 1M items vs 100k", "BM_UpdateOne/1000000:real", "BM_UpdateOne/100000:real",
        "100k items", ("ratio", "<=", FLAT)),
    row("bench_tree", "tree update 100, 1M items vs 100k", "BM_Update100/1000000:real", "BM_Update100/100000:real",
        "100k items", ("ratio", "<=", FLAT)),
    row("bench_tree", "tree diff 10, 1M items vs 100k", "BM_Diff10/1000000:real", "BM_Diff10/100000:real",
        "100k items", ("ratio", "<=", FLAT)),
    row("bench_tree", "tree lookup, 1M items vs 100k", "BM_Lookup/1000000:real", "BM_Lookup/100000:real",
        "100k items", ("ratio", "<=", FLAT)),
    row("bench_history", "version history, 10k versions vs 1k", "BM_VersionHistory/10000:real",
        "BM_VersionHistory/1000:real", "1k versions", ("ratio", "<=", 10 * LINEAR)),
    row("bench_history", "history contains, 10k versions vs 1k", "BM_HistoryContains/10000:real",
        "BM_HistoryContains/1000:real", "1k versions", ("ratio", "<=", 10 * LINEAR)),
    row("bench_history", "merge bases, 10k versions vs 1k", "BM_MergeBases/10000:real", "BM_MergeBases/1000:real",
        "1k versions", ("ratio", "<=", 10 * LINEAR)),
    row("bench_bring_in", "bring-in merge, one base, 10k versions vs 100",
        "BM_BringInMerge/versions:10000/shape:0:real", "BM_BringInMerge/versions:100/shape:0:real",
        "100 versions", ("ratio", "<=", FLAT)),
    row("bench_bring_in", "bring-in merge, crossing merges, 10k versions vs 100",
        "BM_BringInMerge/versions:10000/shape:1:real", "BM_BringInMerge/versions:100/shape:1:real",
        "100 versions", ("ratio", "<=", FLAT)),
    row("bench_bring_in", "bring-in merge, one side's few among the other's many, 10k versions vs 100",
        "BM_BringInMerge/versions:10000/shape:2:real", "BM_BringInMerge/versions:100/shape:2:real",
        "100 versions", ("ratio", "<=", FLAT)),
    row("bench_members", "replay members log, 1,000 entries vs 100", "BM_ReplayMembersLog/1000:real",
        "BM_ReplayMembersLog/100:real", "100 entries"),
    row("bench_members", "resolve 100 ref updates", "BM_ResolveRefs:real"),
    row("bench_check", "check a merge version, 10k items", "BM_CheckMergeVersion:real"),
    row("bench_check", "check over the virtual base, hostile history of 4k objects vs single bases",
        "BM_CheckHostileHistory/objects:4000/virtual:1:real", "BM_CheckHostileHistory/objects:4000/virtual:0:real",
        "single bases", ("ratio", "<=", 10)),
    row("bench_check", "check over the virtual base, hostile history of 16k objects vs single bases",
        "BM_CheckHostileHistory/objects:16000/virtual:1:real", "BM_CheckHostileHistory/objects:16000/virtual:0:real",
        "single bases", ("ratio", "<=", 10)),
    row("bench_check", "check over the virtual base, hostile history of 16k objects vs 4k",
        "BM_CheckHostileHistory/objects:16000/virtual:1:real", "BM_CheckHostileHistory/objects:4000/virtual:1:real",
        "4k objects", ("ratio", "<=", 4 * LINEAR)),
    row("bench_stream", "build initial join stream", "BM_BuildInitialJoin:MBs", unit="MB/s"),
    row("bench_stream", "read initial join stream", "BM_ReadInitialJoin:MBs", unit="MB/s"),
    row("bench_load", "start-up load, 100 projects x 1,000 versions", "BM_LoadHome:real"),
    row("bench_load", "load, 2,000 versions vs 250", "BM_LoadByHistoryLength/2000:real",
        "BM_LoadByHistoryLength/250:real", "250 versions", ("ratio", "<=", 8 * LINEAR)),
    row("bench_merge", "record unchanged 10k items, CPU", "BM_RecordUnchanged/cache:1:cpu",
        "BM_RecordUnchanged/cache:0:cpu", "no cache", ("ours", "<", 20)),
    row("bench_merge", "record unchanged with export, CPU", "BM_RecordUnchangedWithExport/cache:1:cpu",
        "BM_RecordUnchangedWithExport/cache:0:cpu", "no cache"),
    row("bench_merge", "record one changed item", "BM_RecordOneChanged/cache:1:real",
        "BM_RecordUnchanged/cache:1:real", "unchanged"),
    row("bench_merge", "merge two 10k trees", "BM_MergeTrees:real"),
    # Transport.
    row("bench_quic", "QUIC bulk 1 GiB", "BM_QuicBulk1GiB:MBs", "BM_TcpBulk1GiB:MBs", "TCP", unit="MB/s"),
    row("bench_quic", "QUIC dial to first byte", "BM_QuicTimeToFirstByte:real"),
    row("bench_sessions", "idle session, 1,000 sessions", "BM_IdleSessionMemory/1000:bytes_per_session",
        "BM_IdleSessionMemory/250:bytes_per_session", "250 sessions", unit="B"),
    row("bench_blob_fetch", "blob fetch 1 GiB, in turns", "BM_FetchToRawInTurns:fetch_MB_s",
        "BM_FetchToRawInTurns:raw_MB_s", "raw QUIC", unit="MB/s"),
    row("bench_blob_fetch", "blob fetch 1 GiB vs curl", "BM_BlobFetch1GiB:MBs", "BM_CurlHttp1GiB:MBs", "curl HTTP",
        unit="MB/s"),
    # Sync between two daemons in one process.
    *[row("bench_sync", f"edit latency p95, {n} items{' relayed' if r else ''}",
          f"BM_SyncEditLatency/items:{n}/relay:{r}:lat_p95", f"BM_SyncEditLatency/items:{n}/relay:{r}:inproc_p95",
          "in process")
      for n, r in ((100, 0), (1000, 0), (10000, 0), (100000, 0), (100, 1), (10000, 1))],
    # An edit at 100 items beside its local floor ("set" to the editor's own "saved").
    *[row("bench_sync", f"edit latency {p}, 100 items{' relayed' if r else ''}",
          f"BM_SyncEditLatency/items:100/relay:{r}:lat_{p}", f"BM_SyncEditLatency/items:100/relay:{r}:saved_{p}",
          "local floor", ("ours", "<=", goal))
      for r in (0, 1) for p, goal in (("p50", 9), ("p95", 13))],
    row("bench_sync", "edit latency p50, 10k versions of history", "BM_SyncEditHistory/history:10000:lat_p50",
        "BM_SyncEditHistory/history:1000:lat_p50", "1k versions", ("ratio", "<=", FLAT)),
    row("bench_sync", "resident memory after 10k edits", "BM_SyncEditMemory/edits:10000:rss_10k",
        "BM_SyncEditMemory/edits:10000:rss_1k", "after 1k", unit="MB"),
    row("bench_sync", "join 10k photos, UDP bytes", "BM_SyncJoin:udp_bytes", "BM_SyncJoin:stream_bytes",
        "object stream", unit="B"),
    row("bench_sync", "join 10k photos", "BM_SyncJoin:join_ms"),
    row("bench_share", "members sync pass, 100 projects", "BM_MembersSyncPass:pass_ms", "BM_MembersSyncPass:bare_ms",
        "bare GETs", ("ratio", "<=", 1.5)),
    row("bench_share", "join-shared, 1,000 photos", "BM_JoinShared:join_ms", "BM_JoinGenesisMember:join_ms",
        "genesis join"),
    # The apps.
    row("bench_sorel", "control port, small command", "BM_ControlPort/0:real", "BM_ControlPortEcho/0:real", "echo",
        ("ratio", "<=", 1.5)),
    row("bench_sorel", "control port, 10 MB answer", "BM_ControlPort/1:real",
        "BM_ControlPortEcho/1:real + BM_ReadBigAnswer/0:real", "echo+reader", ("ratio", "<=", 1.2)),
    row("bench_sorel", "tool pipes, small command", "BM_McpPipes/0:real", "BM_McpPipesEcho/0:real", "echo",
        ("ratio", "<=", 1.5)),
    row("bench_sorel", "tool pipes, 10 MB answer", "BM_McpPipes/1:real",
        "BM_McpPipesEcho/1:real + BM_ReadBigAnswer/1:real", "echo+reader", ("ratio", "<=", 1.2)),
    row("bench_sorel", "catalog 10k photos unchanged, CPU", "BM_RecordUnchanged:cpu", goal=("ours", "<", 100)),
    row("bench_sorel", "catalog 1% changed, CPU", "BM_RecordOnePercentChanged:cpu", "BM_RecordUnchanged:cpu",
        "unchanged", ("ratio", "<=", 1.5)),
    row("bench_sorel", "first pass after reconnect, files hashed", "BM_FirstPassAfterReconnect:hashed",
        goal=("ours", "==", 0), unit=""),
    row("bench_sorel", "one photo edited, 100k photos vs 10k", "BM_EditOnePhotoReal/photos:100000:real",
        "BM_EditOnePhotoReal/photos:10000:real", "10k photos", ("ratio", "<=", 3)),
    row("bench_sorel", "one photo edited, 100k photos vs 10k, CPU", "BM_EditOnePhoto/photos:100000:cpu",
        "BM_EditOnePhoto/photos:10000:cpu", "10k photos"),
    row("bench_sorel", "one photo edited, 100k photos, catalog's answer alone",
        "BM_EditOnePhotoReal/photos:100000:read_parse_ms", "BM_EditOnePhotoReal/photos:10000:read_parse_ms",
        "10k photos"),
    row("bench_cadra", "Cadra unchanged pass, CPU", "BM_CadraRecordUnchanged:record_ms", goal=("ours", "<", 50)),
    row("bench_cadra", "Cadra pass vs bare connector, CPU", "BM_CadraRecordUnchanged:record_ms",
        "BM_CadraRecordUnchanged:bare_ms", "bare", ("ratio", "<=", 1.3)),
    row("bench_cadra", "Cadra head item loads", "BM_CadraRecordUnchanged:head_loads", goal=("ours", "==", 1), unit=""),
    row("bench_cadra", "Cadra first footage export", "BM_CadraFirstExport:export_MB_s", "BM_CadraFirstExport:b3sum_MB_s",
        "b3sum", ("ratio", ">=", 0.8), unit="MB/s"),
    row("bench_cadra", "Cadra second export, files read", "BM_CadraFirstExport:second_reads", goal=("ours", "==", 0),
        unit=""),
    row("bench_cadra", "Cadra export after reconnect, files read", "BM_CadraFirstExport:reconnect_reads",
        goal=("ours", "==", 0), unit=""),
    row("bench_footage", "footage status, CPU", "BM_FootageStatus:status_ms", "BM_FootageStatus:export_ms",
        "plain export", ("ratio", "<=", 2.0)),
    row("bench_footage", "proxy job 1 GiB", "BM_ProxyHeadless/1073741824:job_MB_s",
        "BM_ProxyHeadless/1073741824:copy_MB_s", "plain copy", ("ratio", ">=", 0.9), unit="MB/s"),
    row("bench_footage", "proxy job 1 MB, beyond the copy", "BM_ProxyHeadless/1000000:fixed_ms", goal=("ours", "<", 50)),
    row("bench_imara", "Imara pack", "BM_Pack:MBs", "BM_ZstdCompressLevel1:MBs", "zstd -1", unit="MB/s"),
    row("bench_imara", "Imara unpack", "BM_Unpack:MBs", "BM_ZstdDecompressAndBlake3:MBs", "unzstd+BLAKE3",
        unit="MB/s"),
    row("bench_imara", "Imara unchanged export, CPU", "BM_ExportUnchanged:cpu",
        "BM_ExportStepRequest:cpu + BM_ExportStepWalk:cpu + BM_ExportStepFileChecks:cpu", "its steps",
        ("ours", "<", 100)),
    row("bench_imara_binding", "Imara unchanged pass", "BM_ImaraRecordUnchanged:record_ms",
        "BM_ImaraRecordUnchanged:items_ms", "connector read", ("ratio", "<=", 1.25)),
    row("bench_imara_binding", "Imara tile fetch, raw", "BM_ImaraTileFetch:raw_MB_s", "BM_ImaraTileFetch:blob_MB_s",
        "blob fetch", ("ratio", ">=", 0.7), unit="MB/s"),
    row("bench_imara_binding", "Imara tile fetch, packed", "BM_ImaraTileFetch:packed_MB_s",
        "BM_ImaraTileFetch:blob_MB_s", "blob fetch", unit="MB/s"),
    row("bench_imara_binding", "Imara edit to window p95, paced", "BM_ImaraEditToWindow/paced:1:window_p95", 1000,
        "watcher period", ("ratio", "<=", 1.2)),
    row("bench_imara_binding", "Imara edit to window p95, unpaced", "BM_ImaraEditToWindow/paced:0:window_p95", 1000,
        "watcher period"),
    row("bench_imara_binding", "Imara one-tile apply into the window", "BM_ImaraOneTile:apply_ms",
        goal=("ours", "<=", 100)),
    row("bench_imara_binding", "Imara one-tile edit pass", "BM_ImaraOneTile:edit_ms", "BM_ImaraOneTile:unchanged_ms",
        "unchanged pass"),
    row("bench_imara_binding", "Imara pass after a one-tile apply", "BM_ImaraOneTile:after_apply_ms",
        "BM_ImaraOneTile:unchanged_ms", "unchanged pass"),
    # Media.
    row("bench_media", "previews, /dev/shm", "BM_Previews/disk:0/sorel:0:fetch_MB_s",
        "BM_Previews/disk:0/sorel:0:raw_MB_s", "raw QUIC", ("ratio", ">=", 0.4), unit="MB/s"),
    row("bench_media", "previews via catalog, /dev/shm", "BM_Previews/disk:0/sorel:1:fetch_MB_s",
        "BM_Previews/disk:0/sorel:1:raw_MB_s", "raw QUIC", ("ratio", ">=", 0.4), unit="MB/s"),
    row("bench_media", "previews, disk", "BM_Previews/disk:1/sorel:0:fetch_MB_s", "BM_Previews/disk:1/sorel:0:raw_MB_s",
        "raw QUIC", unit="MB/s"),
    row("bench_media", "original 2 GiB", "BM_Original2GiB:fetch_MB_s", "BM_Original2GiB:raw_MB_s", "raw QUIC",
        ("ratio", ">=", 0.8), unit="MB/s"),
    row("bench_media", "original 1 GiB on disk, ready vs transfer", "BM_Original1GiBOnDisk:ready_ms",
        "BM_Original1GiBOnDisk:transfer_ms", "transfer", ("ratio", "<=", 1.2)),
    row("bench_media", "killed fetches, resent per kill", "BM_KilledFetches:resent_MiB_per_kill",
        "BM_KilledFetches:bound_MiB_per_kill", "bound", ("ratio", "<=", 1.0), unit="MiB"),
    row("bench_media_apps", "fetch-original 2 GiB, daemons", "BM_FetchOriginal2GiB:api_transfer_s",
        "BM_FetchOriginal2GiB:inproc_s", "in process", ("ratio", "<=", 1.1), unit="s"),
    row("bench_media_apps", "killed fetch-original, resent per kill", "BM_KilledFetchOriginal:resent_MB_per_kill",
        "BM_KilledFetchOriginal:bound_MB_per_kill", "bound", ("ratio", "<=", 1.0), unit="MB"),
    row("bench_media_apps", "killed fetch-original, resume faults", "BM_KilledFetchOriginal:resume_faults",
        goal=("ours", "==", 0), unit=""),
    row("bench_media_apps", "previews worker, 100 photos", "BM_PreviewsWorker/photos:100:pass_s",
        "BM_PreviewsWorker/photos:100:inproc_s", "in process", unit="s"),
    row("bench_media_apps", "previews worker, 1,000 photos", "BM_PreviewsWorker/photos:1000:pass_s",
        "BM_PreviewsWorker/photos:1000:inproc_s", "in process", ("ratio", "<=", 2), unit="s"),
    row("bench_media_apps", "previews worker, 1,000 photos, last tenth vs first",
        "BM_PreviewsWorker/photos:1000:last_tenth_ms", "BM_PreviewsWorker/photos:1000:first_tenth_ms",
        "first tenth", ("ratio", "<=", 1.2)),
    row("bench_media_apps", "previews worker, 10,000 photos vs 1,000", "BM_PreviewsWorker/photos:10000:pass_s",
        "BM_PreviewsWorker/photos:1000:pass_s", "1,000 photos", ("ratio", "<=", 11), unit="s"),
    # An app's edit through the 1 s watcher to the teammate's app, one row per case.
    row("bench_edit_latency", "app edit to teammate's app p95", "~^BM_EditLatency/:p95_ms", 1000, "watcher period",
        ("ours", "<=", 1200)),
    # The toy editor's own floor: the disk against tmpfs, 10,000 items against 100.
    row("bench_edit_latency", "local floor p50, disk vs tmpfs, 100 items", "BM_EditFloor/disk:1/items:100:floor_p50_ms",
        "BM_EditFloor/disk:0/items:100:floor_p50_ms", "tmpfs", ("ratio", "<=", 1.5)),
    row("bench_edit_latency", "edit to teammate p50, 10k items vs 100, tmpfs",
        "BM_EditFloor/disk:0/items:10000:teammate_p50_ms", "BM_EditFloor/disk:0/items:100:teammate_p50_ms",
        "100 items", ("ratio", "<=", 1.3)),
    row("bench_edit_latency", "CPU per edit, 10k items vs 100, tmpfs", "BM_EditFloor/disk:0/items:10000:cpu_ms_per_edit",
        "BM_EditFloor/disk:0/items:100:cpu_ms_per_edit", "100 items", ("ratio", "<=", 1.3)),
    *[row("bench_edit_latency", f"flushes per edit, {side}, 100 items", f"BM_EditFloor/disk:1/items:100:{side}_flushes_per_edit",
          unit="") for side in ("editor", "teammate")],
    row("bench_edit_latency", "a burst of 3,000 sets to the teammate", "BM_EditBurst:shown_ms"),
    # The Imara road beside them: a paint to the teammate's window, tiles included.
    row("bench_imara_binding", "Imara paint to teammate's window p50, paced", "BM_ImaraEditToWindow/paced:1:window_p50",
        1000, "watcher period", ("ours", "<=", 1300)),
    row("bench_imara_binding", "Imara paint to teammate's window p50, unpaced",
        "BM_ImaraEditToWindow/paced:0:window_p50", 1000, "watcher period"),
    # One daemon at scale: its longest history against its shortest.
    *[row("bench_scale", measure, f"@last:{counter}", f"@first:{counter}", "shortest history", ("ratio", "<=", FLAT),
          unit)
      for measure, counter, unit in (("scale: start-up", "startup_ms", "ms"), ("scale: resident memory", "rss_mb", "MB"),
                                     ("scale: idle wake-ups", "idle_wakeups", ""),
                                     ("scale: idle bytes sent", "idle_bytes_sent", "B"),
                                     ("scale: idle CPU", "idle_cpu_ms", "ms"))],
]

SUFFIX = re.compile(r"^(iterations:\d+|manual_time|real_time|process_time|min_time:[\d.]+s?|repeats:\d+|threads:\d+)$")
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def run_key(name):
    return "/".join(p for p in name.split("/") if not SUFFIX.match(p))


def refs_of(expr):
    if not isinstance(expr, str):
        return []
    return [r.strip() for r in expr.split(" + ")]


class Missing(Exception):
    pass


def lookup(runs, ref):
    """A figure `Run:field` (Run starting with ~ is a regex) from the runs of one program."""
    name, _, field = ref.rpartition(":")
    if name.startswith("~"):
        found = [r for key, r in runs.items() if re.search(name[1:], key)]
        if not found:
            raise Missing(f"no run matches {name[1:]}")
        run = found[0]
    elif name in runs:
        run = runs[name]
    else:
        raise Missing(f"no run {name}")
    if run.get("error_occurred"):
        raise Missing("error: " + run.get("error_message", "?"))
    unit = TO_MS.get(run.get("time_unit", "ns"), 1e-6)
    if field == "real":
        return run["real_time"] * unit
    if field == "cpu":
        return run["cpu_time"] * unit
    if field == "MBs":
        if "bytes_per_second" not in run:
            raise Missing(f"{name} has no throughput")
        return run["bytes_per_second"] / 1e6
    if run.get(field) is None:
        raise Missing(f"{name} has no {field}")
    return float(run[field])


def evaluate(runs, expr):
    if expr is None:
        return None
    if not isinstance(expr, str):
        return float(expr)
    return sum(lookup(runs, r) for r in refs_of(expr))


def met(goal, ours, ratio):
    what, op, limit = goal
    x = ours if what == "ours" else ratio
    if x is None:
        return None
    return {"<": x < limit, "<=": x <= limit, ">": x > limit, ">=": x >= limit, "==": x == limit}[op]


def fmt(x):
    if x is None:
        return ""
    a = abs(x)
    if not math.isfinite(x):
        return str(x)
    if x == int(x) and a < 1e6:
        return str(int(x))
    if a >= 1e6:
        return f"{x:.3g}"
    if a >= 100:
        return f"{x:.0f}"
    if a >= 10:
        return f"{x:.1f}"
    if a >= 0.01:
        return f"{x:.2f}"
    return f"{x:.2g}"


def goal_text(goal, unit):
    if not goal:
        return ""
    what, op, limit = goal
    op = {"<=": "≤", ">=": "≥", "==": "="}.get(op, op)
    if what == "ours":
        return f"{op} {limit:g} {unit}".strip()
    return f"ratio {op} {limit:g}"


def rows_for(spec, runs, status):
    """The table rows of one spec given the program's runs (None when it did not run)."""
    out = dict(bench=spec["bench"], measure=spec["measure"], unit=spec["unit"], goal=goal_text(spec["goal"], spec["unit"]),
               ours=None, vs=None, vs_label=spec["vs_label"], ratio=None, met=None, note="")
    if runs is None:
        out["note"] = status
        return [out]
    # "~regex" stands for every run it matches, a row each; "@first"/"@last"
    # for the program's first and last run.
    keys = list(runs)
    if spec["ours"].startswith("@") and keys:
        def pick(expr):
            return expr.replace("@first", keys[0]).replace("@last", keys[-1]) if isinstance(expr, str) else expr
        return rows_for(dict(spec, ours=pick(spec["ours"]), vs=pick(spec["vs"]),
                             measure=f"{spec['measure']} ({keys[-1].partition('/')[2] or keys[-1]})"), runs, status)
    if spec["ours"].startswith("~"):
        pattern, _, field = spec["ours"][1:].rpartition(":")
        found = [key for key in keys if re.search(pattern, key)]
        if found:
            return [r for key in found
                    for r in rows_for(dict(spec, ours=f"{key}:{field}",
                                           measure=f"{spec['measure']} ({key.partition('/')[2] or key})"), runs, status)]
    try:
        out["ours"] = evaluate(runs, spec["ours"])
        out["vs"] = evaluate(runs, spec["vs"])
    except Missing as e:
        out["note"] = str(e)
        return [out]
    if out["vs"] is not None and out["vs"] != 0:
        out["ratio"] = out["ours"] / out["vs"]
    if spec["goal"]:
        out["met"] = met(spec["goal"], out["ours"], out["ratio"])
    return [out]


def table(rows):
    head = ["benchmark", "measure", "ours", "comparison", "ratio", "goal", "met"]
    lines = []
    for r in rows:
        unit = f" {r['unit']}" if r["unit"] else ""
        if r["note"]:
            note = r["note"] if len(r["note"]) <= 60 else r["note"][:57] + "..."
            lines.append([r["bench"], r["measure"], "", "", "", r["goal"], note])
            continue
        vs = ""
        if r["vs"] is not None:
            vs = f"{fmt(r['vs'])}{unit} {r['vs_label']}".strip()
        m = "" if r["met"] is None else ("yes" if r["met"] else "NO")
        lines.append([r["bench"], r["measure"], f"{fmt(r['ours'])}{unit}", vs, fmt(r["ratio"]), r["goal"], m])
    widths = [max(len(x) for x in col) for col in zip(head, *lines)]
    right = {2, 3, 4}

    def line(cells):
        return "| " + " | ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    sep = "|" + "|".join(("-" * (w + 1) + ":") if i in right else ("-" * (w + 2)) for i, w in enumerate(widths)) + "|"
    return "\n".join([line(head), sep] + [line(c) for c in lines])


def run_program(cmd, log_path, timeout, env=None):
    """Runs cmd in a group of its own with its output in log_path; ends the group on timeout."""
    with open(log_path, "w") as log:
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True, env=env)
        try:
            return p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            return "timeout"


def read_runs(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return {}
    # A counter that divided by zero is written as a bare nan or inf.
    text = re.sub(r"(:\s*)-?(nan|inf)\b", r"\1null", text, flags=re.I)
    try:
        benches = json.loads(text).get("benchmarks", [])
    except ValueError:
        benches = salvage(text)
    return {run_key(b["name"]): b for b in benches if b.get("run_type", "iteration") == "iteration"}


def salvage(text):
    """The whole runs of a file that a program which ended early left unfinished."""
    if '"benchmarks"' not in text:
        return []
    at = text.find("[", text.find('"benchmarks"'))
    benches, decoder = [], json.JSONDecoder()
    while at >= 0:
        at = text.find("{", at)
        if at < 0:
            break
        try:
            run, at = decoder.raw_decode(text, at)
        except ValueError:
            break
        benches.append(run)
    return benches


def all_rows(results, status, pending=()):
    rows = []
    for spec in ROWS:
        p = spec["bench"]
        rows += rows_for(spec, results.get(p), "pending" if p in pending else status.get(p, "no figures"))
    return rows


def check(build):
    bad = 0
    for p in dict.fromkeys(s["bench"] for s in ROWS):
        binary = os.path.join(build, "bench", "bench_store" if p == "compare_b3sum" else
                              "bench_blob" if p == "compare_b3sum_blob" else p)
        if not os.access(binary, os.X_OK):
            print(f"{p}: not built")
            continue
        listed = subprocess.run([binary, "--benchmark_list_tests=true"], capture_output=True, text=True).stdout.split()
        keys = {run_key(n) for n in listed} | set(SCRIPTS.get(p, {}).get("lines", {}))
        for s in ROWS:
            if s["bench"] != p:
                continue
            for ref in refs_of(s["ours"]) + refs_of(s["vs"]):
                name = ref.rpartition(":")[0]
                if name[:1] not in "~@" and name not in keys:
                    print(f"{p}: no run {name} ({s['measure']})")
                    bad += 1
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", default=str(os.cpu_count() or 1))
    ap.add_argument("--min-time", help="--benchmark_min_time for the benchmarks that do not fix their iterations")
    ap.add_argument("--only", help="comma-separated programs to run (the others read as not run)")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds one program may take")
    ap.add_argument("--check", action="store_true",
                    help="only check that every run the rows name is one the built programs list")
    args = ap.parse_args()
    build = args.build
    if args.check:
        return check(build)
    out_dir = os.path.join(build, "bench-report")
    os.makedirs(out_dir, exist_ok=True)
    only = set(args.only.split(",")) if args.only else None
    started = time.monotonic()

    programs = list(dict.fromkeys(s["bench"] for s in ROWS))
    wanted = [p for p in programs if only is None or p in only]
    # The scripts run these programs' b3sum benchmarks.
    target = {p: ("bench_store" if p == "compare_b3sum" else "bench_blob" if p == "compare_b3sum_blob" else p)
              for p in programs}
    sources = {p for p in wanted if os.path.exists(os.path.join(HERE, target[p] + ".cpp"))}
    targets = sorted({target[p] for p in sources})
    status = {p: "not built" for p in programs if p not in sources}
    status.update({p: "not run" for p in programs if p not in wanted})
    if targets:
        print(f"== building {' '.join(targets)}", file=sys.stderr)
        subprocess.run(["cmake", "--build", build, "-j", args.jobs, "--target", *targets, "--", "-k", "0"],
                       stdout=subprocess.DEVNULL)

    results, seconds, exits = {}, {}, {}
    for p in wanted:
        if p not in sources:
            continue
        binary = os.path.join(build, "bench", target[p])
        if not os.access(binary, os.X_OK):
            status[p] = "build failed"
            continue
        out = os.path.join(out_dir, p + ".json")
        if os.path.exists(out):
            os.remove(out)
        flags = [f"--benchmark_out={out}", "--benchmark_out_format=json"]
        t0 = time.monotonic()
        print(f"== {p}", file=sys.stderr, flush=True)
        if p in SCRIPTS:
            cmd = ["bash", os.path.join(HERE, SCRIPTS[p]["script"]), build, *flags]
        else:
            cmd = [binary, *flags]
            if p in FILTERS:
                cmd.append(f"--benchmark_filter={FILTERS[p]}")
            if args.min_time:
                cmd.append(f"--benchmark_min_time={args.min_time}")
        rc = run_program(cmd, os.path.join(out_dir, p + ".log"), args.timeout)
        seconds[p] = time.monotonic() - t0
        exits[p] = rc
        runs = read_runs(out)
        if p in SCRIPTS:
            with open(os.path.join(out_dir, p + ".log")) as f:
                text = f.read()
            for key, pattern in SCRIPTS[p]["lines"].items():
                m = re.search(pattern, text)
                if m:
                    s = float(m.group(1))
                    runs[key] = dict(name=key, real_time=s, time_unit="s", bytes_per_second=B3SUM_BYTES / s)
        print(f"   {seconds[p]:.0f} s" + ("" if rc == 0 else f", ended {rc}"), file=sys.stderr, flush=True)
        if rc != 0 and not runs:
            status[p] = f"failed ({rc}), see {p}.log"
            continue
        results[p] = runs
        # The table so far, for a run that is stopped before its end.
        with open(os.path.join(out_dir, "table.md"), "w") as f:
            f.write(table(all_rows(results, status, pending=set(wanted) - set(seconds))) + "\n")

    rows = all_rows(results, status)
    with open(os.path.join(out_dir, "table.md"), "w") as f:
        f.write(table(rows) + "\n")
    total = time.monotonic() - started
    print(table(rows))
    goals = [r for r in rows if r["met"] is not None]
    print(f"\n{sum(r['met'] for r in goals)} of {len(goals)} goals met; whole run {total / 60:.1f} min"
          f" (per program, s: {', '.join(f'{p} {s:.0f}' for p, s in seconds.items())})")
    print(f"Goals in words: flat is ratio ≤ {FLAT:g} against the smaller case, linear ≤ {LINEAR:g} x its growth;"
          f" figures and logs in {out_dir}/")
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(dict(rows=rows, seconds=seconds, exits=exits, total_seconds=total, min_time=args.min_time,
                       runs={p: list(r.values()) for p, r in results.items()}), f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
