// All user-interface state of the page: the configuration copy, the server's state, the event
// reactions, the panel status rules, the actions and the dialogs.
angular.module('quillmere.core')
    .controller('QuillmereController',
        ['$scope', '$http', '$location', 'LocaleService', 'Events', '$filter', '$q', '$interval', '$timeout', '$window',
        function ($scope, $http, $location, LocaleService, Events, $filter, $q, $interval, $timeout, $window) {
        'use strict';

        var online = false;
        var restarting = false;
        // Whether the server was seen down since a restart or shutdown was asked for: until
        // then an answer still comes from the old process.
        var wentDown = false;
        var navigatingAway = false;
        var prevDate = 0;
        var initDone = false;

        $scope.config = {};
        $scope.configInSync = true;
        $scope.devices = [];
        $scope.folders = dict();
        $scope.myID = '';
        $scope.system = null;
        $scope.model = dict();
        $scope.connections = dict();
        $scope.connectionsTotal = {};
        $scope.completion = dict();
        $scope.deviceStats = dict();
        $scope.folderStats = dict();
        $scope.discoveryCache = dict();
        $scope.errors = [];
        $scope.seenError = '';
        // The unseen error lines as the notice panel shows them, and the rejection panels: built
        // when their sources change, so that a view update never meets new objects.
        $scope.notices = [];
        $scope.deviceRejections = dict();
        $scope.folderRejections = dict();
        $scope.deviceRejectionList = [];
        $scope.folderRejectionList = [];
        $scope.progress = dict();
        $scope.failed = dict();
        $scope.scanProgress = dict();
        $scope.version = {};
        $scope.upgradeInfo = null;
        $scope.reportData = {};
        $scope.reportDataPreview = '';
        $scope.themes = [];
        $scope.localStateTotal = { bytes: 0, files: 0 };
        $scope.listenersTotal = 0;
        $scope.listenersFailed = [];
        $scope.discoveryTotal = 0;
        $scope.discoveryFailed = [];
        $scope.openNoAuth = false;
        $scope.needed = null;
        $scope.neededTotal = 0;
        $scope.neededFolder = '';
        $scope.neededCurrentPage = 1;
        $scope.neededPageSize = 10;
        $scope.failedCurrent = [];
        $scope.failedCurrentPage = 1;
        $scope.failedPageSize = 10;
        $scope.currentDevice = {};
        $scope.currentFolder = {};
        $scope.editingExisting = false;
        $scope.tmpOptions = {};
        $scope.tmpGUI = {};
        $scope.advancedConfig = null;
        $scope.directoryList = [];
        $scope.protocolChanged = false;
        $scope.reportPreview = false;
        $scope.deviceSuggestions = [];
        $scope.folderPathInfo = { parent: null };
        $scope.paging = { needed: 1, failed: 1 };
        $scope.ignores = { text: '', error: null, disabled: false };
        $scope.folderPathErrors = {};

        $scope.localesDisplayNames = LocaleService.getLocalesDisplayNames();

        function showModal(id) { $('#' + id).modal('show'); }
        function hideModal(id) { $('#' + id).modal('hide'); }
        $scope.showModal = showModal;
        $scope.hideModal = hideModal;

        // ---- Start-up once every dialog is linked ----

        $scope.modalLoaded = function () {
            var pending = 0;
            $('[data-dialog]').each(function () {
                if ($(this).find('.modal').length === 0) pending++;
            });
            if (pending > 0 || initDone) return;
            initDone = true;
            LocaleService.autoConfigLocale();
            $interval($scope.refresh, 10000);
            Events.start();
        };

        $window.addEventListener('beforeunload', function () {
            navigatingAway = true;
        });

        // ---- Online and offline ----

        $scope.$on(Events.ONLINE, function () {
            if (online && !restarting) return;
            // Events the old process sent while going down answer the poll too; only an answer
            // after the server was seen down ends a restart.
            if (restarting && !wentDown) return;
            console.log('UIOnline');
            refreshSystem();
            refreshDiscoveryCache();
            refreshConfig();
            refreshConnectionStats();
            refreshDeviceStats();
            refreshFolderStats();
            refreshThemes();
            $http.get(urlbase + '/system/version').then(function (resp) {
                var data = resp.data;
                if ($scope.version.version && $scope.version.version !== data.version) {
                    // The server was upgraded under us; load the matching page.
                    $window.location.reload();
                    return;
                }
                $scope.version = data;
                $scope.version.isDevelopmentVersion = isDevelopmentVersionText(data.version);
            }, $scope.emitHTTPError);
            $http.get(urlbase + '/svc/report').then(function (resp) {
                $scope.reportData = resp.data;
            }, $scope.emitHTTPError);
            $http.get(urlbase + '/system/upgrade').then(function (resp) {
                $scope.upgradeInfo = resp.data;
            }, function () {
                $scope.upgradeInfo = null;
            });
            online = true;
            restarting = false;
            wentDown = false;
            hideModal('networkError');
            hideModal('restarting');
            hideModal('shutdown');
        });

        function goOffline() {
            if (restarting) wentDown = true;
            if (navigatingAway || !online) return;
            console.log('UIOffline');
            online = false;
            if (!restarting) showModal('networkError');
        }

        $scope.$on(Events.OFFLINE, goOffline);

        $scope.$on('HTTPError', function (event, arg) {
            var status = arg && arg.status;
            // No answer at all: the server is down, which "UIOnline" undoes.
            if (status === 0 || status === undefined || status === -1) {
                goOffline();
                return;
            }
            if (navigatingAway || !online) return;
            online = false;
            if (restarting) return;
            if (status >= 400 && status <= 599) {
                hideModal('networkError');
                hideModal('restarting');
                hideModal('shutdown');
                showModal('httpError');
            }
        });

        $scope.emitHTTPError = function (response) {
            $scope.$emit('HTTPError', { status: response && response.status, data: response && response.data });
        };
        // ---- Server events ----

        $scope.$on('StateChanged', function (event, arg) {
            var data = arg.data;
            if ($scope.model[data.folder]) {
                $scope.model[data.folder].state = data.to;
                $scope.model[data.folder].error = data.error;
                if (data.to === 'syncing') $scope.failed[data.folder] = [];
                if (data.to === 'scanning') delete $scope.scanProgress[data.folder];
                if (data.from === 'scanning' && data.to === 'idle') refreshFolderStats();
            }
        });

        $scope.$on('LocalIndexUpdated', function () {
            refreshFolderStats();
        });

        $scope.$on('DeviceConnected', function (event, arg) {
            var id = arg.data.id;
            if (!$scope.connections[id]) {
                $scope.connections[id] = {
                    inbps: 0, outbps: 0, inBytesTotal: 0, outBytesTotal: 0,
                    type: arg.data.type, address: arg.data.addr
                };
                $scope.completion[id] = dict({ _total: 100 });
            }
        });

        $scope.$on('DeviceDisconnected', function (event, arg) {
            if ($scope.connections[arg.data.id]) $scope.connections[arg.data.id].connected = false;
            refreshDeviceStats();
        });

        $scope.$on('DeviceRejected', function (event, arg) {
            $scope.deviceRejections[arg.data.device] = arg;
            updateRejectionLists();
        });

        $scope.$on('DevicePaused', function (event, arg) {
            if ($scope.connections[arg.data.device]) $scope.connections[arg.data.device].paused = true;
        });

        $scope.$on('DeviceResumed', function (event, arg) {
            if ($scope.connections[arg.data.device]) $scope.connections[arg.data.device].paused = false;
        });

        $scope.$on('FolderRejected', function (event, arg) {
            $scope.folderRejections[arg.data.folder + '-' + arg.data.device] = arg;
            updateRejectionLists();
        });

        $scope.$on('ConfigSaved', function (event, arg) {
            updateLocalConfig(arg.data);
            $http.get(urlbase + '/system/config/insync').then(function (resp) {
                $scope.configInSync = resp.data.configInSync;
            }, $scope.emitHTTPError);
        });

        $scope.$on('DownloadProgress', function (event, arg) {
            var stats = arg.data;
            var progress = dict();
            for (var folder in stats) {
                progress[folder] = dict();
                for (var file in stats[folder]) {
                    progress[folder][file] = downloadPercentagesOf(stats[folder][file]);
                }
            }
            for (var f in $scope.progress) {
                if (!(f in progress)) {
                    if ($scope.neededFolder === f) refreshNeed(f);
                } else if ($scope.neededFolder === f) {
                    for (var name in $scope.progress[f]) {
                        if (!(name in progress[f])) {
                            refreshNeed(f);
                            break;
                        }
                    }
                }
            }
            $scope.progress = progress;
        });

        $scope.$on('FolderSummary', function (event, arg) {
            $scope.model[arg.data.folder] = arg.data.summary;
            recalcLocalStateTotal();
        });

        $scope.$on('FolderCompletion', function (event, arg) {
            var data = arg.data;
            if (!$scope.completion[data.device]) $scope.completion[data.device] = dict();
            $scope.completion[data.device][data.folder] = data;
            recalcCompletion(data.device);
        });

        $scope.$on('FolderErrors', function (event, arg) {
            $scope.failed[arg.data.folder] = arg.data.errors;
        });

        $scope.$on('FolderScanProgress', function (event, arg) {
            $scope.scanProgress[arg.data.folder] = {
                current: arg.data.current, total: arg.data.total, rate: arg.data.rate
            };
        });

        // ---- Fetching ----

        function updateLocalConfig(config) {
            var hasConfig = !isEmptyObject($scope.config);
            $scope.config = config;
            $scope.config.options._listenAddressesStr = (config.options.listenAddresses || []).join(', ');
            $scope.config.options._globalAnnounceServersStr = (config.options.globalAnnounceServers || []).join(', ');
            $scope.devices = ($scope.config.devices || []).slice();
            $scope.devices.forEach(function (d) {
                $scope.completion[d.deviceID] = dict({ _total: 100 });
            });
            $scope.devices.sort(deviceCompare);
            $scope.folders = folderMap($scope.config.folders || []);
            Object.keys($scope.folders).forEach(function (folder) {
                refreshFolder(folder);
                $scope.folders[folder].devices.forEach(function (deviceCfg) {
                    refreshCompletion(deviceCfg.deviceID, folder);
                });
            });
            $scope.openNoAuth = openNoAuthOf($scope.config.gui);
            indexConfig();
            if (!hasConfig) $scope.$emit('ConfigLoaded');
        }

        // Lists and texts the panels show, built once per configuration change instead of on
        // every view update: with many folders and devices the view asks for them constantly.
        var index = { folders: [], others: [], usedDevices: dict(), deviceFolders: dict(), folderShares: dict() };
        function indexConfig() {
            var idx = { folders: folderList($scope.folders), others: [], usedDevices: dict(), deviceFolders: dict(), folderShares: dict() };
            var names = dict();
            $scope.devices.forEach(function (d) {
                names[d.deviceID] = $scope.deviceName(d);
                if (d.deviceID !== $scope.myID) idx.others.push(d);
            });
            idx.folders.forEach(function (folder) {
                var shares = [];
                (folder.devices || []).forEach(function (d) {
                    idx.usedDevices[d.deviceID] = true;
                    (idx.deviceFolders[d.deviceID] = idx.deviceFolders[d.deviceID] || []).push(folder.label || folder.id);
                    if (d.deviceID !== $scope.myID) shares.push(names[d.deviceID] !== undefined ? names[d.deviceID] : '');
                });
                shares.sort();
                idx.folderShares[folder.id] = shares.join(', ');
            });
            for (var id in idx.deviceFolders) idx.deviceFolders[id] = idx.deviceFolders[id].sort().join(', ');
            index = idx;
            // Device names appear in the notices.
            updateNotices();
        }
        $scope.$watch('myID', function () { indexConfig(); });

        $scope.$on('ConfigLoaded', function () {
            if ($scope.config.options.urAccepted !== 0) return;
            var cookie = readCookie('firstVisit');
            if (!cookie) {
                $window.document.cookie = 'firstVisit=' + Date.now() + ';max-age=' + 30 * 24 * 3600;
            } else if (+cookie < Date.now() - 4 * 3600 * 1000) {
                showModal('ur');
            }
        });

        function readCookie(name) {
            var parts = $window.document.cookie.split(';');
            for (var i = 0; i < parts.length; i++) {
                var kv = parts[i].trim();
                if (kv.indexOf(name + '=') === 0) return kv.slice(name.length + 1);
            }
            return null;
        }

        function refreshSystem() {
            $http.get(urlbase + '/system/status').then(function (resp) {
                var data = resp.data;
                $scope.myID = data.myID;
                $scope.system = data;
                var listeners = data.connectionServiceStatus || {};
                $scope.listenersFailed = [];
                for (var address in listeners) {
                    if (listeners[address].error) $scope.listenersFailed.push(address + ': ' + listeners[address].error);
                }
                $scope.listenersTotal = Object.keys(listeners).length;
                $scope.discoveryTotal = data.discoveryMethods;
                var discoveryFailed = [];
                for (var disco in data.discoveryErrors) {
                    if (data.discoveryErrors[disco]) discoveryFailed.push(disco + ': ' + data.discoveryErrors[disco]);
                }
                $scope.discoveryFailed = discoveryFailed;
            }, $scope.emitHTTPError);
        }

        function refreshDiscoveryCache() {
            return $http.get(urlbase + '/system/discovery').then(function (resp) {
                $scope.discoveryCache = dict(cleanDiscoveryAddresses(resp.data || {}));
                return resp.data;
            }, $scope.emitHTTPError);
        }

        // Many small answers arrive at once after each configuration (a summary per folder, a
        // completion per folder and device). Each $http answer runs a full view update; these
        // answers are instead gathered and applied in one update.
        var pendingApplies = [];
        var applyTimer = null;
        function applySoon(fn) {
            pendingApplies.push(fn);
            if (applyTimer !== null) return;
            applyTimer = setTimeout(function () {
                applyTimer = null;
                var fns = pendingApplies;
                pendingApplies = [];
                $scope.$apply(function () {
                    fns.forEach(function (f) { f(); });
                });
            }, 25);
        }

                function batchedGet(url, ok) {
            var headers = {};
            headers[$http.defaults.xsrfHeaderName] = readCookie($http.defaults.xsrfCookieName);
            $.ajax({ url: url, dataType: 'json', headers: headers }).done(function (data) {
                applySoon(function () { ok(data); });
            }).fail(function (xhr) {
                applySoon(function () { $scope.emitHTTPError({ status: xhr.status }); });
            });
        }

        function recalcLocalStateTotal() {
            $scope.localStateTotal = { bytes: 0, files: 0 };
            for (var f in $scope.model) {
                $scope.localStateTotal.bytes += $scope.model[f].localBytes || 0;
                $scope.localStateTotal.files += $scope.model[f].localFiles || 0;
            }
        }

        function recalcCompletion(device) {
            $scope.completion[device]._total = completionTotalOf($scope.completion[device]);
        }

        function refreshCompletion(device, folder) {
            if (device === $scope.myID) return;
            batchedGet(urlbase + '/db/completion?device=' + device + '&folder=' + encodeURIComponent(folder), function (data) {
                if (!$scope.completion[device]) $scope.completion[device] = dict();
                $scope.completion[device][folder] = data;
                recalcCompletion(device);
            });
        }

        function refreshConnectionStats() {
            $http.get(urlbase + '/system/connections').then(function (resp) {
                var data = resp.data;
                var now = Date.now();
                var td = (now - prevDate) / 1000;
                var hadPrevious = prevDate > 0;
                prevDate = now;
                function rates(cur, prev) {
                    cur.inbps = hadPrevious && prev ? rateOf(cur.inBytesTotal, prev.inBytesTotal, td) : 0;
                    cur.outbps = hadPrevious && prev ? rateOf(cur.outBytesTotal, prev.outBytesTotal, td) : 0;
                }
                rates(data.total, $scope.connectionsTotal);
                for (var id in data.connections) rates(data.connections[id], $scope.connections[id]);
                $scope.connections = dict(data.connections);
                $scope.connectionsTotal = data.total;
            }, $scope.emitHTTPError);
        }

        function refreshErrors() {
            $http.get(urlbase + '/system/error').then(function (resp) {
                $scope.errors = resp.data.errors || [];
                updateNotices();
            }, $scope.emitHTTPError);
        }

        function refreshConfig() {
            $http.get(urlbase + '/system/config').then(function (resp) {
                updateLocalConfig(resp.data);
            }, $scope.emitHTTPError);
            $http.get(urlbase + '/system/config/insync').then(function (resp) {
                $scope.configInSync = resp.data.configInSync;
            }, $scope.emitHTTPError);
        }

        var folderRefreshers = dict();
        function refreshFolder(folder) {
            if (!folderRefreshers[folder]) {
                folderRefreshers[folder] = debounce(function () {
                    batchedGet(urlbase + '/db/status?folder=' + encodeURIComponent(folder), function (data) {
                        $scope.model[folder] = data;
                        recalcLocalStateTotal();
                    });
                }, 1000);
            }
            folderRefreshers[folder]();
        }

        function daysAgo(date) {
            return (Date.now() - date.getTime()) / 1000 / 86400;
        }

        var refreshDeviceStats = debounce(function () {
            $http.get(urlbase + '/stats/device').then(function (resp) {
                var data = resp.data;
                for (var device in data) {
                    data[device].lastSeen = new Date(data[device].lastSeen);
                    data[device].lastSeenDays = daysAgo(data[device].lastSeen);
                }
                $scope.deviceStats = dict(data);
            }, $scope.emitHTTPError);
        }, 2500);

        var refreshFolderStats = debounce(function () {
            $http.get(urlbase + '/stats/folder').then(function (resp) {
                var data = resp.data;
                for (var folder in data) {
                    if (data[folder].lastFile) data[folder].lastFile.at = new Date(data[folder].lastFile.at);
                    data[folder].lastScan = new Date(data[folder].lastScan);
                    data[folder].lastScanDays = daysAgo(data[folder].lastScan);
                }
                $scope.folderStats = dict(data);
            }, $scope.emitHTTPError);
        }, 2500);

        var refreshThemes = debounce(function () {
            $http.get('themes.json').then(function (resp) {
                $scope.themes = resp.data.themes || [];
            }, $scope.emitHTTPError);
        }, 2500);

        function refreshNeed(folder) {
            var url = urlbase + '/db/need?folder=' + encodeURIComponent(folder) +
                '&page=' + $scope.neededCurrentPage + '&perpage=' + $scope.neededPageSize;
            $http.get(url).then(function (resp) {
                if ($scope.neededFolder === folder) parseNeeded(resp.data);
            }, $scope.emitHTTPError);
        }

        $scope.refresh = function () {
            refreshSystem();
            refreshDiscoveryCache();
            refreshConnectionStats();
            refreshErrors();
        };

        // ---- Panels ----

        // Only open panels render their rows, which keeps view updates cheap with many panels.
        var expanded = { folder: dict(), device: dict() };
        $scope.togglePanel = function (kind, id) {
            expanded[kind][id] = !expanded[kind][id];
        };
        $scope.isExpanded = function (kind, id) {
            return !!expanded[kind][id];
        };

        // ---- Folder and device status ----

        $scope.folderStatus = function (folderCfg) {
            return folderStatusOf($scope.model[folderCfg.id], folderCfg, $scope.myID);
        };

        $scope.folderClass = function (folderCfg) {
            return folderClassOf($scope.folderStatus(folderCfg));
        };

        $scope.syncPercentage = function (folder) {
            return syncPercentageOf($scope.model[folder]);
        };

        $scope.scanPercentage = function (folder) {
            return scanPercentageOf($scope.scanProgress[folder]);
        };

        $scope.scanRate = function (folder) {
            return $scope.scanProgress[folder] ? $scope.scanProgress[folder].rate : 0;
        };

        $scope.scanRemaining = function (folder) {
            return scanRemainingText($scope.scanProgress[folder]);
        };

        $scope.deviceStatus = function (deviceCfg) {
            var completion = $scope.completion[deviceCfg.deviceID];
            return deviceStatusOf(!!index.usedDevices[deviceCfg.deviceID], $scope.connections[deviceCfg.deviceID],
                completion ? completion._total : undefined);
        };

        $scope.deviceClass = function (deviceCfg) {
            return deviceClassOf($scope.deviceStatus(deviceCfg));
        };

        $scope.completionTotal = function (deviceCfg) {
            var c = $scope.completion[deviceCfg.deviceID];
            return c ? c._total : 100;
        };

        $scope.quillmereStatus = function () {
            var folderStatuses = [];
            for (var id in $scope.folders) folderStatuses.push($scope.folderStatus($scope.folders[id]));
            // This device has no connection to itself; it is never paused nor unknown, and, like
            // every device, unused while no folder is shared with it.
            var deviceStatuses = $scope.devices.map(function (d) {
                if (d.deviceID !== $scope.myID) return $scope.deviceStatus(d);
                return index.usedDevices[d.deviceID] ? 'insync' : 'unused';
            });
            var extra = $scope.openNoAuth || !$scope.configInSync || !isEmptyObject($scope.deviceRejections) ||
                !isEmptyObject($scope.folderRejections) || $scope.notices.length > 0 || !online;
            return overallStatusOf(folderStatuses, deviceStatuses, extra);
        };

        $scope.isOnline = function () { return online; };

        // ---- Names and lists ----

        $scope.thisDevice = function () {
            for (var i = 0; i < $scope.devices.length; i++) {
                if ($scope.devices[i].deviceID === $scope.myID) return $scope.devices[i];
            }
        };

        $scope.otherDevices = function () {
            return index.others;
        };

        $scope.thisDeviceName = function () {
            var device = $scope.thisDevice();
            if (typeof device === 'undefined') return '(unknown device)';
            return device.name || device.deviceID.substr(0, 6);
        };

        $scope.deviceName = function (deviceCfg) {
            if (typeof deviceCfg === 'undefined' || typeof deviceCfg.deviceID === 'undefined') return '';
            return deviceCfg.name || deviceCfg.deviceID.substr(0, 6);
        };

        $scope.findDevice = function (deviceID) {
            var matches = $scope.devices.filter(function (n) { return n.deviceID === deviceID; });
            return matches.length === 1 ? matches[0] : undefined;
        };

        $scope.friendlyDevices = function (str) {
            for (var i = 0; i < $scope.devices.length; i++) {
                var cfg = $scope.devices[i];
                str = str.replace(cfg.deviceID, $scope.deviceName(cfg));
            }
            return str;
        };

        $scope.folderLabel = function (folderID) {
            if (!$scope.folders[folderID]) return folderID;
            var label = $scope.folders[folderID].label;
            return label && label.length > 0 ? label : folderID;
        };

        $scope.folderList = function () {
            return index.folders;
        };

        $scope.sharesFolder = function (deviceCfg) {
            return index.deviceFolders[deviceCfg.deviceID] || '';
        };

        $scope.sharedWith = function (folderCfg) {
            return index.folderShares[folderCfg.id] || '';
        };

        $scope.versionString = function () {
            return versionText($scope.version);
        };

        $scope.themeName = themeDisplayName;

        $scope.folderTypeText = function (type) {
            if (type === 'readonly') return 'Master';
            return type ? type.charAt(0).toUpperCase() + type.slice(1) : '';
        };

        function updateNotices() {
            $scope.notices = unseenErrorsOf($scope.errors, $scope.seenError).map(function (e) {
                return { when: e.when, pieces: errorPiecesOf($scope.friendlyDevices(e.message)) };
            });
        }

        // Each panel list holds the newest pending rejections only.
        var rejectionPanels = 100;
        function updateRejectionLists() {
            $scope.deviceRejectionList = newestRejections($scope.deviceRejections, rejectionPanels);
            $scope.folderRejectionList = newestRejections($scope.folderRejections, rejectionPanels);
        }

        $scope.hasFolderDevice = function (folderCfg, deviceID) {
            return folderCfg.devices.some(function (d) { return d.deviceID === deviceID; });
        };


        // ---- Actions ----

        $scope.clearErrors = function () {
            $scope.seenError = $scope.errors[$scope.errors.length - 1].when;
            updateNotices();
            $http.post(urlbase + '/system/error/clear');
        };

        $scope.restart = function () {
            restarting = true;
            wentDown = false;
            showModal('restarting');
            $http.post(urlbase + '/system/restart');
            $scope.configInSync = true;
            if ($scope.protocolChanged) {
                var protocol = $scope.config.gui.useTLS ? 'https' : 'http';
                $timeout(function () {
                    $window.location.protocol = protocol;
                }, 2500);
                $scope.protocolChanged = false;
            }
        };

        $scope.shutdown = function () {
            restarting = true;
            wentDown = false;
            $http.post(urlbase + '/system/shutdown').then(function () {
                showModal('shutdown');
            }, $scope.emitHTTPError);
            $scope.configInSync = true;
        };

        $scope.upgrade = function () {
            restarting = true;
            wentDown = false;
            hideModal('majorUpgrade');
            showModal('upgrading');
            $http.post(urlbase + '/system/upgrade').then(function () {
                showModal('restarting');
                hideModal('upgrading');
            }, function () {
                // Nothing goes down: the page follows the server as before.
                restarting = false;
                hideModal('upgrading');
            });
        };

        $scope.pauseDevice = function (device) {
            $http.post(urlbase + '/system/pause?device=' + device);
        };

        $scope.resumeDevice = function (device) {
            $http.post(urlbase + '/system/resume?device=' + device);
        };

        $scope.override = function (folder) {
            $http.post(urlbase + '/db/override?folder=' + encodeURIComponent(folder));
        };

        $scope.rescanFolder = function (folder) {
            $http.post(urlbase + '/db/scan?folder=' + encodeURIComponent(folder));
        };

        $scope.rescanAllFolders = function () {
            $http.post(urlbase + '/db/scan');
        };

        // ---- Saving ----

        // Resolves once the server took the configuration and answered the in-sync check;
        // rejects, with the error shown, when either failed.
        $scope.saveConfig = function () {
            var cfg = JSON.stringify($scope.config);
            function failed(resp) {
                $scope.emitHTTPError(resp);
                return $q.reject(resp);
            }
            return $http.post(urlbase + '/system/config', cfg, {
                headers: { 'Content-Type': 'application/json' }
            }).then(function () {
                return $http.get(urlbase + '/system/config/insync').then(function (resp) {
                    $scope.configInSync = resp.data.configInSync;
                }, failed);
            }, failed);
        };

        // ---- Device ID dialog ----

        $scope.idDevice = function (deviceCfg) {
            $scope.currentDevice = deviceCfg || $scope.thisDevice();
            showModal('idqr');
        };

        // ---- Device dialog ----

        $scope.editDevice = function (deviceCfg) {
            $scope.currentDevice = angular.copy(deviceCfg);
            $scope.editingExisting = true;
            $scope.currentDevice._addressesStr = deviceCfg.addresses.join(', ');
            $scope.currentDevice.selectedFolders = dict();
            $scope.currentDevice._initiallyTicked = dict();
            for (var id in $scope.folders) {
                var ticked = $scope.hasFolderDevice($scope.folders[id], deviceCfg.deviceID);
                $scope.currentDevice.selectedFolders[id] = ticked;
                $scope.currentDevice._initiallyTicked[id] = ticked;
            }
            resetDeviceForm();
            showModal('editDevice');
        };

        // Forms live in the dialogs' own scopes; reach them through their elements.
        function formCtrl(name) {
            var el = $('form[name=' + name + ']');
            return el.length ? angular.element(el[0]).controller('form') : undefined;
        }

        function resetDeviceForm(prefill) {
            // After the digest, so that the ID input of an add dialog exists.
            $timeout(function () {
                var form = formCtrl('deviceEditor');
                if (!form) return;
                form.$setPristine();
                if (form.deviceID) {
                    form.deviceID.$setValidity('validDeviceid', true);
                    form.deviceID.$setValidity('unique', true);
                    if (prefill) form.deviceID.$setViewValue(prefill);
                }
            });
        }

        function resetFolderForm() {
            var form = formCtrl('folderEditor');
            if (form) form.$setPristine();
        }

        $scope.addDevice = function (deviceID, name) {
            return refreshDiscoveryCache().then(function (data) {
                $scope.deviceSuggestions = Object.keys(data || {}).filter(function (id) {
                    return !$scope.findDevice(id) && id !== $scope.myID;
                });
                $scope.currentDevice = {
                    name: name || '',
                    deviceID: deviceID || '',
                    _addressesStr: 'dynamic',
                    compression: 'metadata',
                    introducer: false,
                    selectedFolders: dict(),
                    _initiallyTicked: dict()
                };
                $scope.editingExisting = false;
                resetDeviceForm(deviceID);
                showModal('editDevice');
            });
        };

        $scope.deleteDevice = function () {
            hideModal('editDevice');
            var id = $scope.currentDevice.deviceID;
            $scope.devices = $scope.devices.filter(function (d) { return d.deviceID !== id; });
            $scope.config.devices = $scope.devices;
            $scope.config.ignoredDevices = ($scope.config.ignoredDevices || []).filter(function (d) { return d !== id; });
            for (var fid in $scope.folders) {
                $scope.folders[fid].devices = $scope.folders[fid].devices.filter(function (d) {
                    return d.deviceID !== id;
                });
            }
            indexConfig();
            $scope.saveConfig();
        };

        $scope.saveDevice = function () {
            hideModal('editDevice');
            $scope.saveDeviceConfig($scope.currentDevice);
            $scope.dismissDeviceRejection($scope.currentDevice.deviceID);
        };

        $scope.saveDeviceConfig = function (deviceCfg) {
            deviceCfg.addresses = (deviceCfg._addressesStr || '').split(',').map(function (x) { return x.trim(); });
            var done = false;
            for (var i = 0; i < $scope.devices.length; i++) {
                if ($scope.devices[i].deviceID === deviceCfg.deviceID) {
                    $scope.devices[i] = deviceCfg;
                    done = true;
                    break;
                }
            }
            if (!done) $scope.devices.push(deviceCfg);
            $scope.devices.sort(deviceCompare);
            $scope.config.devices = $scope.devices;
            $scope.config.ignoredDevices = ($scope.config.ignoredDevices || []).filter(function (id) {
                return id !== deviceCfg.deviceID;
            });
            for (var fid in deviceCfg.selectedFolders) {
                var ticked = deviceCfg.selectedFolders[fid];
                var folder = $scope.folders[fid];
                if (!folder) continue;
                if (!deviceCfg._initiallyTicked[fid] && !ticked) continue;
                if (ticked) {
                    if (!$scope.hasFolderDevice(folder, deviceCfg.deviceID)) {
                        folder.devices.push({ deviceID: deviceCfg.deviceID });
                    }
                } else {
                    folder.devices = folder.devices.filter(function (d) { return d.deviceID !== deviceCfg.deviceID; });
                }
            }
            $scope.config.folders = folderList($scope.folders);
            indexConfig();
            return $scope.saveConfig();
        };

        $scope.dismissDeviceRejection = function (device) {
            delete $scope.deviceRejections[device];
            updateRejectionLists();
        };

        $scope.ignoreRejectedDevice = function (device) {
            $scope.config.ignoredDevices = $scope.config.ignoredDevices || [];
            $scope.config.ignoredDevices.push(device);
            $scope.saveConfig();
            $scope.dismissDeviceRejection(device);
        };

        // ---- Folder dialog ----

        $scope.$watch('currentFolder.path', function (newValue) {
            if (!newValue || newValue.charAt(0) !== '~' || !$scope.system || !$scope.system.tilde) {
                if (newValue !== undefined) fetchBrowse(newValue);
                return;
            }
            $scope.currentFolder.path = $scope.system.tilde + newValue.slice(1);
        });

        var browseSeq = 0;
        function fetchBrowse(current) {
            if ($scope.editingExisting) return;
            var mine = ++browseSeq;
            $http.get(urlbase + '/system/browse', { params: { current: current } }).then(function (resp) {
                if (mine === browseSeq) $scope.directoryList = resp.data || [];
            }, $scope.emitHTTPError);
        }

        $scope.editFolder = function (folderCfg) {
            $scope.currentFolder = angular.copy(folderCfg);
            var sep = $scope.system && $scope.system.pathSeparator || '/';
            var p = $scope.currentFolder.path;
            if (p && p.length > 1 && p.slice(-1) === sep) $scope.currentFolder.path = p.slice(0, -1);
            $scope.currentFolder.selectedDevices = dict();
            $scope.currentFolder.devices.forEach(function (d) {
                $scope.currentFolder.selectedDevices[d.deviceID] = true;
            });
            angular.extend($scope.currentFolder, fieldsFromVersioning(folderCfg.versioning));
            $scope.editingExisting = true;
            $scope.currentFolder._offered = false;
            $scope.folderPathInfo.parent = null;
            resetFolderForm();
            showModal('editFolder');
        };

        function newFolderDefaults(folder) {
            folder.rescanIntervalS = 60;
            folder.minDiskFreePct = 1;
            folder.maxConflicts = 10;
            folder.fsync = true;
            folder.order = 'random';
            folder.autoNormalize = true;
            folder.selectedDevices = folder.selectedDevices || dict();
            folder.devices = folder.devices || [];
            return versioningDefaults(angular.extend(folder, { fileVersioningSelector: 'none' }));
        }

        $scope.addFolder = function () {
            return $http.get(urlbase + '/svc/random/string?length=10').then(function (resp) {
                $scope.currentFolder = newFolderDefaults({
                    id: folderIDFromRandom(resp.data.random),
                    label: '',
                    path: '',
                    type: 'readwrite'
                });
                $scope.editingExisting = false;
                $scope.folderPathInfo.parent = null;
                resetFolderForm();
                showModal('editFolder');
            }, $scope.emitHTTPError);
        };

        $scope.addFolderAndShare = function (folder, folderLabel, device) {
            $scope.dismissFolderRejection(folder, device);
            var selected = dict();
            selected[device] = true;
            $scope.currentFolder = newFolderDefaults({
                id: folder,
                label: folderLabel || '',
                path: '',
                selectedDevices: selected
            });
            $scope.currentFolder._offered = true;
            $scope.editingExisting = false;
            $scope.folderPathInfo.parent = null;
            resetFolderForm();
            showModal('editFolder');
        };

        $scope.shareFolderWithDevice = function (folder, device) {
            $scope.folders[folder].devices.push({ deviceID: device });
            $scope.config.folders = folderList($scope.folders);
            indexConfig();
            $scope.saveConfig();
            $scope.dismissFolderRejection(folder, device);
        };

        $scope.dismissFolderRejection = function (folder, device) {
            delete $scope.folderRejections[folder + '-' + device];
            updateRejectionLists();
        };

        $scope.saveFolder = function () {
            hideModal('editFolder');
            var folderCfg = angular.copy($scope.currentFolder);
            folderCfg.devices = [{ deviceID: $scope.myID }];
            for (var id in folderCfg.selectedDevices) {
                if (folderCfg.selectedDevices[id] && id !== $scope.myID) folderCfg.devices.push({ deviceID: id });
            }
            var versioning = versioningFromFields(folderCfg);
            if (versioning) {
                folderCfg.versioning = versioning;
            } else {
                delete folderCfg.versioning;
            }
            delete folderCfg._offered;
            $scope.folders[folderCfg.id] = folderCfg;
            $scope.config.folders = folderList($scope.folders);
            indexConfig();
            return $scope.saveConfig();
        };

        $scope.deleteFolder = function (id) {
            hideModal('editFolder');
            delete $scope.folders[id];
            delete $scope.model[id];
            recalcLocalStateTotal();
            $scope.config.folders = folderList($scope.folders);
            indexConfig();
            $scope.saveConfig();
        };

        // ---- Ignore patterns ----

        $scope.editIgnores = function () {
            if (!$scope.editingExisting) return;
            var folder = $scope.currentFolder.id;
            $scope.ignores.disabled = true;
            $http.get(urlbase + '/db/ignores?folder=' + encodeURIComponent(folder)).then(function (resp) {
                var data = resp.data || {};
                $scope.ignores.text = (data.ignore || []).join('\n');
                $scope.ignores.folder = folder;
                $scope.ignores.disabled = false;
                $('#editIgnores').off('shown.bs.modal.qmfocus').on('shown.bs.modal.qmfocus', function () {
                    // After the framework has focused the dialog itself.
                    setTimeout(function () { $('#editIgnores textarea').focus(); }, 0);
                });
                showModal('editIgnores');
            }, function (resp) {
                $scope.ignores.disabled = false;
                $scope.emitHTTPError(resp);
            });
        };

        $scope.ignoreFilePath = function () {
            var sep = $scope.system && $scope.system.pathSeparator || '/';
            return ($scope.currentFolder.path || '') + sep + '.qmignore';
        };

        $scope.saveIgnores = function () {
            hideModal('editIgnores');
            return $http.post(urlbase + '/db/ignores?folder=' + encodeURIComponent($scope.ignores.folder), {
                ignore: $scope.ignores.text.split('\n')
            });
        };

        // ---- Settings ----

        $scope.showSettings = function () {
            $scope.tmpOptions = angular.copy($scope.config.options);
            $scope.tmpOptions.urEnabled = $scope.tmpOptions.urAccepted > 0;
            $scope.tmpOptions.deviceName = $scope.thisDeviceName();
            $scope.tmpOptions.autoUpgradeEnabled = $scope.tmpOptions.autoUpgradeIntervalH > 0;
            $scope.tmpGUI = angular.copy($scope.config.gui);
            $scope.settingsOriginal = angular.toJson([$scope.tmpOptions, $scope.tmpGUI]);
            $scope.sortedThemes = $scope.themes.slice().sort();
            showModal('settings');
        };

        $scope.setAPIKey = function (cfg) {
            $http.get(urlbase + '/svc/random/string?length=32').then(function (resp) {
                cfg.apiKey = resp.data.random;
            }, $scope.emitHTTPError);
        };

        $scope.saveSettings = function () {
            hideModal('settings');
            if (angular.toJson([$scope.tmpOptions, $scope.tmpGUI]) === $scope.settingsOriginal) return;
            var themeChanged = $scope.tmpGUI.theme !== $scope.config.gui.theme;

            if ($scope.tmpOptions.urEnabled && $scope.tmpOptions.urAccepted <= 0) {
                $scope.tmpOptions.urAccepted = 1000;
            } else if (!$scope.tmpOptions.urEnabled && $scope.tmpOptions.urAccepted > 0) {
                $scope.tmpOptions.urAccepted = -1;
            }
            if ($scope.tmpOptions.autoUpgradeEnabled) {
                $scope.tmpOptions.autoUpgradeIntervalH = $scope.tmpOptions.autoUpgradeIntervalH || 12;
            } else {
                $scope.tmpOptions.autoUpgradeIntervalH = 0;
            }
            if ($scope.tmpGUI.useTLS !== $scope.config.gui.useTLS) $scope.protocolChanged = true;

            var me = $scope.thisDevice();
            if (me) me.name = $scope.tmpOptions.deviceName;
            $scope.config.devices = $scope.devices;

            $scope.tmpOptions.listenAddresses = splitList($scope.tmpOptions._listenAddressesStr);
            $scope.tmpOptions.globalAnnounceServers = splitList($scope.tmpOptions._globalAnnounceServersStr);
            $scope.config.options = angular.copy($scope.tmpOptions);
            $scope.config.gui = angular.copy($scope.tmpGUI);

            return $scope.saveConfig().then(function () {
                if (themeChanged) $window.location.reload();
            });
        };

        // ---- Advanced ----

        $scope.advanced = function () {
            $scope.advancedConfig = angular.copy($scope.config);
            $scope.advancedOpen = {};
            showModal('advanced');
        };

        $scope.advancedMembers = function (obj) {
            if (!obj) return [];
            return Object.keys(obj).filter(function (k) {
                var v = obj[k];
                return k.charAt(0) !== '_' && !(v !== null && typeof v === 'object');
            });
        };

        $scope.inputTypeFor = function (value) {
            if (value === null) return 'null';
            if (typeof value === 'number') return 'number';
            if (typeof value === 'boolean') return 'checkbox';
            return 'text';
        };

        $scope.saveAdvanced = function () {
            $scope.config = $scope.advancedConfig;
            $scope.folders = folderMap($scope.config.folders || []);
            $scope.devices = ($scope.config.devices || []).slice().sort(deviceCompare);
            indexConfig();
            hideModal('advanced');
            return $scope.saveConfig();
        };

        // ---- Usage report ----

        $scope.showReportPreview = function () {
            $scope.reportPreview = true;
        };

        $scope.refreshReportPreview = function () {
            $http.get(urlbase + '/svc/report').then(function (resp) {
                $scope.reportDataPreview = angular.toJson(resp.data, true);
                $scope.reportPreview = true;
            }, $scope.emitHTTPError);
        };

        $scope.showUsageReportPreview = function () {
            $http.get(urlbase + '/svc/report').then(function (resp) {
                $scope.reportDataPreview = angular.toJson(resp.data, true);
                showModal('urPreview');
            }, $scope.emitHTTPError);
        };

        $scope.acceptUR = function () {
            $scope.config.options.urAccepted = 1000;
            $scope.saveConfig();
            hideModal('ur');
        };

        $scope.declineUR = function () {
            $scope.config.options.urAccepted = -1;
            $scope.saveConfig();
            hideModal('ur');
        };

        // ---- Needed files ----

        function parseNeeded(data) {
            var merged = [];
            [['progress', data.progress], ['queued', data.queued], ['rest', data.rest]].forEach(function (pair) {
                (pair[1] || []).forEach(function (item) {
                    item.type_ = pair[0];
                    item.action = neededAction(item);
                    merged.push(item);
                });
            });
            $scope.needed = merged;
            $scope.neededTotal = data.total;
        }

        $scope.showNeed = function (folder) {
            $scope.neededFolder = folder;
            refreshNeed(folder);
            $('#needed').off('hidden.bs.modal.qmneed').on('hidden.bs.modal.qmneed', function () {
                $scope.$apply(function () {
                    $scope.needed = null;
                    $scope.neededFolder = '';
                    $scope.neededTotal = 0;
                    $scope.neededCurrentPage = 1;
                    $scope.paging.needed = 1;
                });
            });
            showModal('needed');
        };

        $scope.neededPageChanged = function (page) {
            $scope.neededCurrentPage = page;
            $scope.paging.needed = page;
            refreshNeed($scope.neededFolder);
        };

        $scope.neededChangeNumPages = function (perpage) {
            $scope.neededPageSize = perpage;
            refreshNeed($scope.neededFolder);
        };

        $scope.bumpFile = function (folder, file) {
            var url = urlbase + '/db/prio?folder=' + encodeURIComponent(folder) + '&file=' + encodeURIComponent(file) +
                '&page=' + $scope.neededCurrentPage + '&perpage=' + $scope.neededPageSize;
            $http.post(url).then(function (resp) {
                if ($scope.neededFolder === folder) parseNeeded(resp.data);
            }, $scope.emitHTTPError);
        };

        $scope.neededProgress = function (item) {
            if (item.type_ !== 'progress' || item.action !== 'sync') return undefined;
            var p = $scope.progress[$scope.neededFolder];
            return p ? p[item.name] : undefined;
        };

        $scope.actionText = { rmdir: 'Del (dir)', rm: 'Del', touch: 'Update', sync: 'Sync' };
        $scope.actionIcon = { rmdir: 'fa-trash-o', rm: 'fa-trash-o', touch: 'fa-asterisk', sync: 'fa-arrow-circle-o-down' };

        // ---- Failed files ----

        $scope.showFailed = function (folder) {
            $scope.failedCurrent = $scope.failed[folder] || [];
            $scope.failedCurrentPage = 1;
            $scope.paging.failed = 1;
            $('#failed').off('hidden.bs.modal.qmfailed').on('hidden.bs.modal.qmfailed', function () {
                $scope.$apply(function () { $scope.failedCurrent = []; });
            });
            showModal('failed');
        };

        $scope.failedChangeNumPages = function (perpage) {
            $scope.failedPageSize = perpage;
        };

        // ---- Upgrade and about ----

        $scope.releaseNotesURL = function () {
            var v = $scope.upgradeInfo && $scope.upgradeInfo.latest || '';
            return 'https://github.com/quillmere/quillmere/releases/tag/' + encodeURIComponent(v);
        };

        $scope.about = function () {
            showModal('about');
        };
    }]);
