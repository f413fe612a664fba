// Checks a typed device ID with the server. The duplicate test uses the canonical form the
// server answers, so a lower-case or undashed copy of a configured ID counts as a duplicate.
angular.module('quillmere.core')
    .directive('validDeviceid', ['$http', function ($http) {
        'use strict';
        return {
            require: 'ngModel',
            link: function (scope, elm, attrs, ctrl) {
                var seq = 0;
                ctrl.$parsers.unshift(function (viewValue) {
                    if (scope.editingExisting) {
                        ctrl.$setValidity('validDeviceid', true);
                        ctrl.$setValidity('unique', true);
                        return viewValue;
                    }
                    var mine = ++seq;
                    $http.get(urlbase + '/svc/deviceid?id=' + encodeURIComponent(viewValue || '')).then(function (resp) {
                        if (mine !== seq) return;
                        var data = resp.data || {};
                        ctrl.$setValidity('validDeviceid', !data.error);
                        var canonical = data.id;
                        var duplicate = false;
                        (scope.devices || []).forEach(function (d) {
                            if (d.deviceID === viewValue || (canonical && d.deviceID === canonical)) duplicate = true;
                        });
                        ctrl.$setValidity('unique', !duplicate);
                    });
                    return viewValue;
                });
            }
        };
    }]);
