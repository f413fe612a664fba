// The application module and the pure helpers the controller, directives and filters share.
// The helpers are plain functions so that they can be exercised outside a browser.
/* global angular, metadata, validLangs */
'use strict';

var urlbase = 'rest';

// ---- Comparison and collection helpers ----

function deviceCompare(a, b) {
    if (typeof a.name !== 'undefined' && typeof b.name !== 'undefined' && a.name !== '' && b.name !== '') {
        if (a.name < b.name) return -1;
        return a.name > b.name ? 1 : 0;
    }
    if (a.deviceID < b.deviceID) return -1;
    return a.deviceID > b.deviceID ? 1 : 0;
}

function folderSortKey(folder) {
    return folder.label ? folder.label : folder.id;
}

function folderCompare(a, b) {
    var ka = folderSortKey(a), kb = folderSortKey(b);
    if (ka < kb) return -1;
    return ka > kb ? 1 : 0;
}

// A map for keys that come from outside (folder IDs, device IDs): with no prototype, a key
// such as "constructor" or "__proto__" is an entry like any other and never an inherited member.
function dict(from) {
    var m = Object.create(null);
    if (from) {
        Object.keys(from).forEach(function (k) { m[k] = from[k]; });
    }
    return m;
}

function folderMap(l) {
    var m = dict();
    l.forEach(function (r) { m[r.id] = r; });
    return m;
}

function folderList(m) {
    var l = [];
    for (var id in m) l.push(m[id]);
    l.sort(folderCompare);
    return l;
}

function deviceMap(l) {
    var m = dict();
    l.forEach(function (r) { m[r.deviceID] = r; });
    return m;
}

function isEmptyObject(obj) {
    for (var k in obj) {
        if (Object.prototype.hasOwnProperty.call(obj, k)) return false;
    }
    return true;
}

// Leading call at once; calls made within `wait` ms of the latest one merge into one more call
// made `wait` ms after the latest of them. `timers` defaults to the window's timer functions.
function debounce(func, wait, timers) {
    var set = timers ? timers.set : setTimeout;
    var clear = timers ? timers.clear : clearTimeout;
    var now = timers ? timers.now : Date.now;
    var timer = null, last = -Infinity, pending = null;
    return function () {
        var t = now();
        var args = arguments, self = this;
        if (timer === null && t - last >= wait) {
            last = t;
            func.apply(self, args);
            return;
        }
        last = t;
        pending = { self: self, args: args };
        if (timer !== null) clear(timer);
        timer = set(function fire() {
            timer = null;
            var p = pending;
            pending = null;
            last = now();
            if (p) func.apply(p.self, p.args);
        }, wait);
    };
}

// ---- Notices and rejections ----

// The error lines newer than the acknowledged time. Times are compared as instants: the server
// writes its local offset, which changes across a daylight-saving switch.
function unseenErrorsOf(errors, seenError) {
    var seen = seenError ? Date.parse(seenError) : -Infinity;
    return (errors || []).filter(function (e) { return Date.parse(e.when) > seen; });
}

// An error message as plain-text and link pieces; the view renders every piece as text, so no
// part of the message is ever parsed as markup.
function errorPiecesOf(text) {
    var pieces = [], re = /https?:\/\/[^\s<>"']+/g, last = 0, m;
    while ((m = re.exec(text)) !== null) {
        if (m.index > last) pieces.push({ text: text.slice(last, m.index) });
        pieces.push({ text: m[0], href: m[0] });
        last = m.index + m[0].length;
    }
    if (last < text.length) pieces.push({ text: text.slice(last) });
    return pieces;
}

// The `limit` newest events of a map of pending rejections, newest first.
function newestRejections(m, limit) {
    return Object.keys(m).map(function (k) { return m[k]; }).sort(function (a, b) {
        var ta = Date.parse(a.time) || 0, tb = Date.parse(b.time) || 0;
        if (ta !== tb) return tb - ta;
        return (b.id || 0) - (a.id || 0);
    }).slice(0, limit);
}

// The framework reports a request that got no answer at all as a 404 without headers; a real
// answer always carries some. Such a failure is status 0, as the browser itself reports it.
function answerStatusOf(status, headers) {
    if (status === 404 && isEmptyObject(headers || {})) return 0;
    return status;
}

// ---- Number formatting ----

function decimals(val, num) {
    if (val === 0) return 0;
    var digits = Math.floor(Math.log(Math.abs(val)) / Math.log(10));
    return Math.max(0, num - digits);
}

function binaryText(input) {
    if (input === undefined || input === null || isNaN(input)) return '0 ';
    if (input > 1024 * 1024 * 1024) {
        input /= 1024 * 1024 * 1024;
        return input.toFixed(decimals(input, 2)) + ' Gi';
    }
    if (input > 1024 * 1024) {
        input /= 1024 * 1024;
        return input.toFixed(decimals(input, 2)) + ' Mi';
    }
    if (input > 1024) {
        input /= 1024;
        return input.toFixed(decimals(input, 2)) + ' Ki';
    }
    return Math.round(input).toFixed(0) + ' ';
}

function naturalText(input, valid) {
    return input.toFixed(decimals(input, valid));
}

var durationUnits = [['d', 86400], ['h', 3600], ['m', 60], ['s', 1]];

function durationText(input, precision) {
    var seconds = Math.floor(input || 0);
    var unit = precision || 's';
    var out = '';
    for (var i = 0; i < durationUnits.length; i++) {
        var name = durationUnits[i][0], size = durationUnits[i][1];
        var n = Math.floor(seconds / size);
        seconds -= n * size;
        if (n > 0) out += ' ' + n + name;
        if (name === unit) break;
    }
    return out === '' ? '<1' + unit : out;
}

function basenameText(input) {
    if (input === undefined || input === null) return input;
    var parts = String(input).split(/[\/\\]/);
    return parts[parts.length - 1];
}

function lastErrorComponentText(input) {
    if (input === undefined || input === null) return input;
    var s = String(input);
    var idx = s.lastIndexOf(':');
    if (idx < 0) return s;
    return s.slice(idx + 1).replace(/^\s+/, '');
}

// ---- Status rules of folders and devices ----

function folderStatusOf(summary, folderCfg, myID) {
    if (!summary || !summary.state) return 'unknown';
    if (summary.invalid) return 'stopped';
    var state = '' + summary.state;
    if (state === 'error') return 'stopped';
    if (state === 'idle' && summary.needFiles + (summary.needDeletes || 0) > 0) return 'outofsync';
    if (state === 'scanning') return 'scanning';
    var others = (folderCfg && folderCfg.devices || []).filter(function (d) { return d.deviceID !== myID; });
    if (others.length === 0) return 'unshared';
    return state;
}

var folderClasses = {
    idle: 'success', syncing: 'primary', scanning: 'primary', unknown: 'info',
    stopped: 'danger', outofsync: 'danger', error: 'danger', unshared: 'warning'
};

function folderClassOf(status) {
    return folderClasses[status] || 'info';
}

function syncPercentageOf(summary) {
    if (!summary || !summary.globalBytes) return 100;
    return Math.floor(100 * summary.inSyncBytes / summary.globalBytes);
}

function scanPercentageOf(scan) {
    if (!scan || !scan.total) return undefined;
    return Math.floor(100 * scan.current / scan.total);
}

function scanRemainingText(scan) {
    if (!scan || !(scan.rate > 0)) return '';
    var seconds = Math.ceil((scan.total - scan.current) / scan.rate / 10) * 10;
    var res = [];
    var days = Math.floor(seconds / 86400);
    if (days > 0) {
        res.push(days + 'd');
        seconds %= 86400;
    }
    var hours = Math.floor(seconds / 3600);
    if (seconds > 3600) {
        res.push(hours + 'h');
        seconds %= 3600;
    } else {
        hours = 0;
    }
    if (days === 0) {
        res.push(Math.floor(seconds / 60) + 'm');
        seconds %= 60;
    }
    if (days === 0 && hours === 0) {
        var s = Math.floor(seconds);
        res.push((s < 10 ? '0' : '') + s + 's');
    }
    return res.join(' ');
}

// `used`: some folder is shared with the device.
function deviceStatusOf(used, connection, completionTotal) {
    if (!used) return 'unused';
    if (!connection) return 'unknown';
    if (connection.paused) return 'paused';
    if (connection.connected) return completionTotal === 100 ? 'insync' : 'syncing';
    return 'disconnected';
}

var deviceClasses = {
    unused: 'warning', unknown: 'info', paused: 'default', insync: 'success',
    syncing: 'primary', disconnected: 'info'
};

function deviceClassOf(status) {
    return deviceClasses[status] || 'info';
}

// Overall completion of a device from its per-folder records.
function completionTotalOf(records) {
    var needed = 0, global = 0, deletes = 0;
    for (var folder in records) {
        if (folder === '_total') continue;
        needed += records[folder].needBytes || 0;
        global += records[folder].globalBytes || 0;
        deletes += records[folder].needDeletes || 0;
    }
    var total = global === 0 ? 100 : 100 * (1 - needed / global);
    if (needed === 0 && deletes > 0) total = 95;
    return total;
}

// Percentages of one file's download progress; a running transfer never shows as 0 %.
function downloadPercentagesOf(p) {
    var pct = {};
    ['reused', 'copiedFromOrigin', 'copiedFromElsewhere', 'pulled', 'pulling'].forEach(function (k) {
        pct[k] = p.total ? 100 * p[k] / p.total : 0;
    });
    if (pct.pulling < 1 && pct.reused + pct.copiedFromOrigin + pct.copiedFromElsewhere + pct.pulled <= 99) {
        pct.pulling = 1;
    }
    pct.bytesTotal = p.bytesTotal;
    pct.bytesDone = p.bytesDone;
    return pct;
}

// Growth rate in bytes per second, never negative; 0 without a previous value.
function rateOf(current, previous, seconds) {
    if (previous === undefined || previous === null || !(seconds > 0)) return 0;
    return Math.max(0, (current - previous) / seconds);
}

// Overall state for the favicon: sync > notify > pause > default.
function overallStatusOf(folderStatuses, deviceStatuses, extraNotice) {
    var syncing = 0, notices = extraNotice ? 1 : 0, paused = 0, devices = deviceStatuses.length;
    folderStatuses.forEach(function (s) {
        if (s === 'syncing') syncing++;
        if (s === 'stopped' || s === 'unknown' || s === 'outofsync' || s === 'error') notices++;
    });
    deviceStatuses.forEach(function (s) {
        if (s === 'unknown') notices++;
        if (s === 'paused') paused++;
        if (s === 'unused') devices--;
    });
    if (syncing > 0) return 'sync';
    if (notices > 0) return 'notify';
    if (paused === devices - 1) return 'pause';
    return 'default';
}

function openNoAuthOf(gui) {
    if (!gui) return false;
    var addr = gui.address || '';
    var local = addr.substr(0, 4) === '127.' || addr.substr(0, 6) === '[::1]:';
    return !local && (!gui.user || !gui.password) && !gui.insecureAdminAccess;
}

function cleanDiscoveryAddresses(cache) {
    var out = {};
    for (var id in cache) {
        var entry = cache[id] || {};
        var addrs = (entry.addresses || []).map(function (a) {
            var i = a.indexOf('/?');
            return i >= 0 ? a.slice(0, i) : a;
        });
        out[id] = { addresses: addrs };
    }
    return out;
}

// 5×5 cells of the identicon; true marks a filled cell, indexed [row][column].
function identiconCells(value) {
    value = String(value || '').replace(/[^a-zA-Z0-9]/, '');
    var cells = [];
    for (var r = 0; r < 5; r++) cells.push([false, false, false, false, false]);
    for (var row = 0; row < 5; row++) {
        for (var col = 2; col >= 0; col--) {
            var code = value.charCodeAt(row + col * 5);
            if (!isNaN(code) && code % 2 === 0) {
                cells[row][col] = true;
                if (col < 2) cells[row][4 - col] = true;
            }
        }
    }
    return cells;
}

// Picks the language for the browser's preferred ones, in the order of `available`.
function matchLocale(browserLangs, available) {
    for (var i = 0; i < browserLangs.length; i++) {
        var b = String(browserLangs[i]).toLowerCase();
        if (b.length < 2) continue;
        for (var j = 0; j < available.length; j++) {
            var a = available[j].toLowerCase();
            var longer = a.length > b.length ? a : b, shorter = a.length > b.length ? b : a;
            if (longer.indexOf(shorter) === 0) return available[j];
        }
    }
    return 'en';
}

// The available code that a language parameter of the page names, or null: the parameter comes
// from the address bar and is used in the translation file's path.
function knownLocale(lang, available) {
    if (typeof lang !== 'string') return null;
    var want = lang.toLowerCase();
    for (var i = 0; i < available.length; i++) {
        if (available[i].toLowerCase() === want) return available[i];
    }
    return null;
}

function themeDisplayName(theme) {
    return theme.split('-').map(function (w) {
        return w.charAt(0).toUpperCase() + w.slice(1);
    }).join(' ');
}

function isDevelopmentVersionText(version) {
    return typeof version === 'string' && version.indexOf('-', 1) > 0;
}

var osNames = {
    windows: 'Windows', linux: 'Linux', darwin: 'Mac OS X', freebsd: 'FreeBSD', openbsd: 'OpenBSD',
    netbsd: 'NetBSD', dragonfly: 'DragonFly BSD', solaris: 'Solaris'
};
var archNames = {
    '386': '32 bit', amd64: '64 bit', arm: 'ARM', arm64: 'AArch64', ppc64: 'PowerPC', ppc64le: 'PowerPC (LE)'
};

function versionText(v) {
    if (!v || !v.version) return '';
    return v.version + ', ' + (osNames[v.os] || v.os) + ' (' + (archNames[v.arch] || v.arch) + ')';
}

// Whether `path` lies inside `parent`, compared element by element at `sep`.
function isSubDir(parent, path, sep) {
    if (!parent || !path) return false;
    var p = parent.split(sep), c = path.split(sep);
    if (p.length && p[p.length - 1] === '') p.pop();
    if (c.length && c[c.length - 1] === '') c.pop();
    if (p.length === 0 || c.length < p.length) return false;
    for (var i = 0; i < p.length; i++) {
        if (p[i] !== c[i]) return false;
    }
    return true;
}

// The folder ID made from a random text: five characters, a dash, five more, lower case.
function folderIDFromRandom(random) {
    return (random.substr(0, 5) + '-' + random.substr(5, 5)).toLowerCase();
}

// Versioning member of a folder from the dialog's selector and fields.
function versioningFromFields(f) {
    switch (f.fileVersioningSelector) {
    case 'trashcan':
        return { Type: 'trashcan', Params: { cleanoutDays: '' + f.trashcanClean } };
    case 'simple':
        return { Type: 'simple', Params: { keep: '' + f.simpleKeep } };
    case 'staggered':
        return {
            type: 'staggered',
            params: {
                maxAge: '' + (f.staggeredMaxAge * 86400),
                cleanInterval: '' + f.staggeredCleanInterval,
                versionsPath: '' + (f.staggeredVersionsPath || '')
            }
        };
    case 'external':
        return { Type: 'external', Params: { command: '' + f.externalCommand } };
    default:
        return undefined;
    }
}

// The dialog's selector and fields from a stored versioning member, defaults filled in.
function fieldsFromVersioning(v) {
    var f = { fileVersioningSelector: 'none' };
    var type = v && (v.type || v.Type);
    var params = v && (v.params || v.Params) || {};
    if (type === 'trashcan') {
        f.fileVersioningSelector = 'trashcan';
        f.trashcanClean = +params.cleanoutDays;
    } else if (type === 'simple') {
        f.fileVersioningSelector = 'simple';
        f.simpleKeep = +params.keep;
    } else if (type === 'staggered') {
        f.fileVersioningSelector = 'staggered';
        f.staggeredMaxAge = Math.floor(+params.maxAge / 86400);
        f.staggeredCleanInterval = +params.cleanInterval;
        f.staggeredVersionsPath = params.versionsPath;
    } else if (type === 'external') {
        f.fileVersioningSelector = 'external';
        f.externalCommand = params.command;
    }
    return versioningDefaults(f);
}

function versioningDefaults(f) {
    var defaults = {
        trashcanClean: 0, simpleKeep: 5, staggeredMaxAge: 365, staggeredCleanInterval: 3600,
        staggeredVersionsPath: '', externalCommand: ''
    };
    for (var k in defaults) {
        if (f[k] === undefined || f[k] === null || (typeof f[k] === 'number' && isNaN(f[k]))) f[k] = defaults[k];
    }
    return f;
}

// The action of one needed entry of the needed-files dialog.
function neededAction(file) {
    var isDir = file.type === 1 || file.type === 'DIRECTORY';
    if (file.deleted) return isDir ? 'rmdir' : 'rm';
    return isDir ? 'touch' : 'sync';
}

// Splits a list typed by the user at runs of blanks and commas.
function splitList(text) {
    return String(text || '').split(/[ ,]+/).map(function (x) { return x.trim(); })
        .filter(function (x) { return x !== ''; });
}

// ---- The application module ----

if (typeof angular !== 'undefined') {
    var quillmere = angular.module('quillmere', [
        'angularUtils.directives.dirPagination',
        'pascalprecht.translate',
        'ngSanitize',
        'quillmere.core'
    ]);

    quillmere.config(function ($httpProvider, $translateProvider, $locationProvider) {
        var deviceIDShort = metadata.deviceID.substr(0, 5);
        $httpProvider.defaults.xsrfHeaderName = 'X-CSRF-Token-' + deviceIDShort;
        $httpProvider.defaults.xsrfCookieName = 'CSRF-Token-' + deviceIDShort;
        $httpProvider.interceptors.push(['$q', function ($q) {
            return {
                responseError: function (response) {
                    if (response && typeof response.headers === 'function') {
                        response.status = answerStatusOf(response.status, response.headers());
                    }
                    return $q.reject(response);
                }
            };
        }]);

        $locationProvider.html5Mode(true).hashPrefix('!');

        $translateProvider.useStaticFilesLoader({
            prefix: 'assets/lang/lang-',
            suffix: '.json'
        });
        $translateProvider.useSanitizeValueStrategy('escape');
        $translateProvider.preferredLanguage('en');
    });

    // Linked only after the whole module tree is defined.
    angular.element(document).ready(function () {
        angular.bootstrap(document, ['quillmere']);
    });
}

// Node (the logic tests) reads the helpers from here.
if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
        deviceCompare: deviceCompare, folderCompare: folderCompare, folderList: folderList, debounce: debounce,
        decimals: decimals, binaryText: binaryText, naturalText: naturalText, durationText: durationText,
        basenameText: basenameText, lastErrorComponentText: lastErrorComponentText,
        folderStatusOf: folderStatusOf, folderClassOf: folderClassOf, syncPercentageOf: syncPercentageOf,
        scanPercentageOf: scanPercentageOf, scanRemainingText: scanRemainingText, deviceStatusOf: deviceStatusOf,
        deviceClassOf: deviceClassOf, completionTotalOf: completionTotalOf,
        downloadPercentagesOf: downloadPercentagesOf, rateOf: rateOf, overallStatusOf: overallStatusOf,
        openNoAuthOf: openNoAuthOf, cleanDiscoveryAddresses: cleanDiscoveryAddresses,
        identiconCells: identiconCells, matchLocale: matchLocale, themeDisplayName: themeDisplayName,
        isDevelopmentVersionText: isDevelopmentVersionText, versionText: versionText, isSubDir: isSubDir,
        folderIDFromRandom: folderIDFromRandom, versioningFromFields: versioningFromFields,
        fieldsFromVersioning: fieldsFromVersioning, neededAction: neededAction, splitList: splitList,
        dict: dict, folderMap: folderMap, unseenErrorsOf: unseenErrorsOf, errorPiecesOf: errorPiecesOf,
        newestRejections: newestRejections, answerStatusOf: answerStatusOf, knownLocale: knownLocale
    };
}
